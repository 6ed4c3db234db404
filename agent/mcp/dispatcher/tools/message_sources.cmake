# The message tools of the dispatcher, with the quarantine store that the file tool fills: joined to
# tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/message_tool_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_send_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inbox_body_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inbox_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_read_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_tools.cpp
)
