# The install command's host work: detection, the per-host configuration editors and their previews.
tavrel_add_library(tavrel_zizaru_installers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/install_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/home_paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/detect_hosts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_hosts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/claude_code.cpp
    ${CMAKE_CURRENT_LIST_DIR}/codex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hermes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_diff.cpp
  LINKS
    tavrel_base
    tavrel_agent
    tavrel_zizaru_config
    nlohmann_json::nlohmann_json
    PkgConfig::YAML_CPP
    fmt::fmt)
