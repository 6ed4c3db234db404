# The daemon's local HTTP API: its listeners, router, body reader and tool routes, the IPC token,
# health and metrics.
tavrel_add_library(tavrel_zizaru_ipc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ipc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc_limits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/router.cpp
    ${CMAKE_CURRENT_LIST_DIR}/body_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tool_routes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/health.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metrics_prom.cpp
  LINKS
    tavrel_base
    tavrel_agent
    tavrel_zizaru_config
    tavrel_asio
    OpenSSL::SSL
    nlohmann_json::nlohmann_json
    fmt::fmt
    PkgConfig::SODIUM)

# The event streams, the push hook's routes and their token check.
target_sources(tavrel_zizaru_ipc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bearer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/push_routes_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/push_routes_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/push_routes.cpp)
target_sources(tavrel_zizaru_ipc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/push_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/push_routes_http.cpp)
