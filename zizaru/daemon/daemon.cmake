# The daemon's life: start-up order, supervision of its tasks, the watchdog, recovery scans,
# process-wide guards and orderly shutdown.
tavrel_add_library(tavrel_zizaru_daemon
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/daemon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/daemon_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/p2p_bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
    ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/security.cpp
  LINKS
    tavrel_base
    tavrel_agent
    tavrel_zizaru_config
    tavrel_zizaru_relay
    tavrel_zizaru_ipc
    tavrel_asio
    OpenSSL::SSL
    nlohmann_json::nlohmann_json
    fmt::fmt
    PkgConfig::SODIUM)
