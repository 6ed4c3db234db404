# The daemon's life: start-up order, supervision of its tasks, the watchdog, recovery scans,
# process-wide guards and orderly shutdown, and the local-mesh server.

# The local-mesh server serves only when built with this switch; off, its task waits for shutdown.
option(TAVREL_PHASE2_LOCAL_MESH "Serve the same-host local mesh from the daemon" OFF)
if(TAVREL_PHASE2_LOCAL_MESH)
  set(TAVREL_LOCAL_MESH_SERVER_BUILT true)
else()
  set(TAVREL_LOCAL_MESH_SERVER_BUILT false)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/mesh_server_config.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/zizaru/daemon/mesh_server_config.hpp" @ONLY)
tavrel_add_library(tavrel_zizaru_daemon
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/daemon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/daemon_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install_proof_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upgrade_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mesh_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/p2p_bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
    ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/security.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skill_autoshare_task.cpp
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
