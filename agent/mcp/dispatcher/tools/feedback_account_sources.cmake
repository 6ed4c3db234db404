# The feedback tools and the account deletion tool of the dispatcher: joined to tavrel_agent from
# their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/feedback_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_delete_tool.cpp
)
