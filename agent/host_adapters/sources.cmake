# Host adapters the status report reads: the Hermes capability probe and the Claude Code probe.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hermes_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/claude_code_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_probes.cpp
)
