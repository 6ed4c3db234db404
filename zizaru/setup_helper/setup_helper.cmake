# The setup-helper command: its request and reply, the probes, the native install and uninstall, the
# install script, the upgrade operations and the small file and account helpers they share.
tavrel_add_library(tavrel_zizaru_setup_helper
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/request.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/openclaw_users.cpp
    ${CMAKE_CURRENT_LIST_DIR}/openclaw_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_install.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install_script.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_uninstall.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upgrade_ops.cpp
  LINKS
    tavrel_base
    tavrel_agent
    tavrel_zizaru_config
    tavrel_zizaru_relay
    tavrel_zizaru_installers
    nlohmann_json::nlohmann_json
    fmt::fmt
    PkgConfig::SODIUM)
