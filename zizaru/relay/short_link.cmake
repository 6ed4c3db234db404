# The relay's short-link HTTP client: publishes, deletes and resolves sealed invite payloads.
tavrel_add_library(tavrel_zizaru_short_link
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/short_link.cpp
  LINKS
    tavrel_base
    tavrel_agent
    tavrel_zizaru_relay
    tavrel_asio
    OpenSSL::SSL
    OpenSSL::Crypto
    nlohmann_json::nlohmann_json
    PkgConfig::SODIUM)

# The relay client itself: the connection loop, its ticks and frame handling, pairing through the
# relay. It installs the short-link client, so it sits above both libraries.
tavrel_add_library(tavrel_zizaru_relay_client
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_ticks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_frames.cpp
    ${PROJECT_SOURCE_DIR}/agent/use_cases/pairing_code_respond.cpp
  LINKS
    tavrel_base
    tavrel_protocol
    tavrel_agent
    tavrel_zizaru_relay
    tavrel_zizaru_short_link
    tavrel_asio
    OpenSSL::SSL
    OpenSSL::Crypto
    Boost::url
    PkgConfig::SODIUM)
