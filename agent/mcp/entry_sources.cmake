# The tool-call entry's rate limit and second turn, and the dispatch frame (tool executor, registry,
# argument readers): joined to tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/execute_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/tool_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/tool_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/tools/status_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/rate_limit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/confirm_reply.cpp
)
