# The help, route and alerts tools, the self-check, the relay-auth repair and reconcile tools and the
# upgrade and setup tools:
# joined to tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/help_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/self_check_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repair_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upgrade_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_tools.cpp
)
