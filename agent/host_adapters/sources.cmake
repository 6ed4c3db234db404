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
  ${CMAKE_CURRENT_LIST_DIR}/toml_edit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openclaw_redact.cpp
)
# toml++ reads Codex's config.toml for the line editor (its table headers and the self-check).
# Compiled into the one file that includes it (header-only mode) rather than loaded as a shared
# library at every start of the program; the setting stays on that file.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/toml_edit.cpp PROPERTIES
  COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1" SKIP_UNITY_BUILD_INCLUSION ON)
