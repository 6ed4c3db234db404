# Host adapters: the Hermes capability probe and the Claude Code probe the status report reads, the
# Claude Code inbox with its notification channel, and the Claude Desktop show-sender setting.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hermes_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/claude_code_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_probes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/claude_code_inbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/claude_desktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_edit.cpp
)
