# The outbound side: the relay client (proxy resolution and CONNECT tunnel, TLS trust with certificate
# pinning, the connection loop, its ticks and frame handling, pairing through the relay) and the
# short-link HTTP client that publishes, deletes and resolves sealed invite payloads, and the release
# manifest fetch; the two HTTP clients share one exchange.

# Which relay this build reaches. The defaults are placeholders under the reserved .invalid domain
# and digests no key has; a deployment builds its own values in.
set(TAVREL_DEFAULT_RELAY_URL "wss://relay.tavrel.invalid/ws" CACHE STRING
    "Relay address used when TAVREL_RELAY_URL names none")
set(TAVREL_RELAY_PINS
    "0000000000000000000000000000000000000000000000000000000000000001;0000000000000000000000000000000000000000000000000000000000000002"
    CACHE STRING "The two SPKI SHA-256 pins (lower-case hex) of the relay's certificate chain")

list(LENGTH TAVREL_RELAY_PINS tavrel_pin_count)
if(NOT tavrel_pin_count EQUAL 2)
  message(FATAL_ERROR "TAVREL_RELAY_PINS must hold exactly two digests separated by ';'")
endif()
foreach(pin ${TAVREL_RELAY_PINS})
  if(NOT pin MATCHES "^[0-9a-f]+$" OR NOT pin MATCHES "^................................................................$")
    message(FATAL_ERROR "TAVREL_RELAY_PINS: '${pin}' is not 64 lower-case hex characters")
  endif()
endforeach()
list(GET TAVREL_RELAY_PINS 0 TAVREL_RELAY_PIN_0)
list(GET TAVREL_RELAY_PINS 1 TAVREL_RELAY_PIN_1)
configure_file("${CMAKE_CURRENT_LIST_DIR}/relay_build_config.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/zizaru/relay/relay_build_config.hpp" @ONLY)

# Root store: generated at build time from the Mozilla set that the ca-certificates package ships.
set(TAVREL_CA_CERT_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH "Mozilla root certificates (*.crt)")
file(GLOB tavrel_root_files CONFIGURE_DEPENDS "${TAVREL_CA_CERT_DIR}/*.crt")
set(tavrel_roots_cpp "${PROJECT_BINARY_DIR}/generated/zizaru/relay/tls_roots.cpp")
add_custom_command(
  OUTPUT "${tavrel_roots_cpp}"
  COMMAND "${CMAKE_COMMAND}" -DCERT_DIR=${TAVREL_CA_CERT_DIR} -DOUTPUT=${tavrel_roots_cpp}
          -P "${CMAKE_CURRENT_LIST_DIR}/tls_roots.cmake"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/tls_roots.cmake" ${tavrel_root_files}
  COMMENT "Compiling the relay client's root certificates"
  VERBATIM)

tavrel_add_library(tavrel_zizaru_relay
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/name_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auth_recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_exchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/short_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/release_fetch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_ticks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_client_frames.cpp
    ${tavrel_roots_cpp}
  LINKS
    tavrel_base
    tavrel_protocol
    tavrel_agent
    tavrel_zizaru_config
    tavrel_asio
    OpenSSL::SSL
    OpenSSL::Crypto
    Boost::url
    nlohmann_json::nlohmann_json
    PkgConfig::SODIUM)
