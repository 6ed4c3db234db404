# Forwarding tool calls to the daemon and running the setup helper: joined to tavrel_agent from
# their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/forwarding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/setup_helper.cpp
)
