# The skill, memory and quarantine tools of the dispatcher: joined to tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/memory_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quarantine_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_tool_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_marketplace_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_autoshare_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_subscribe_tools.cpp
)
