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
