# The MCP server and its tool catalogue: joined to tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  # the tool catalogue
  ${CMAKE_CURRENT_LIST_DIR}/tools/descriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/help_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/identity_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/message_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/account_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/skill_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/skill_sharing_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/schedule_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/later_phase_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/feedback_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools/supplementary_tools.cpp
)

target_sources(tavrel_agent PRIVATE
  # the stdio server and its output
  ${CMAKE_CURRENT_LIST_DIR}/output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jsonrpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/message_presentation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/tool_call_entry.cpp
)

target_sources(tavrel_agent PRIVATE
  # the daemon event bridge
  ${CMAKE_CURRENT_LIST_DIR}/daemon_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sse_reader.cpp
)

target_sources(tavrel_agent PRIVATE
  # queued feedback, admin blocklist tools
  ${CMAKE_CURRENT_LIST_DIR}/feedback_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/admin_tools.cpp
)
