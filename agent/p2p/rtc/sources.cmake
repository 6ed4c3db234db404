# The sans-IO WebRTC stack: addresses, SDP, STUN messages, the ICE agent and DTLS; joined to
# tavrel_agent from its own list. STUN's FINGERPRINT is zlib's CRC-32, MESSAGE-INTEGRITY OpenSSL's
# HMAC-SHA1.
find_package(ZLIB REQUIRED)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtls.cpp
)
target_link_libraries(tavrel_agent PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)

# SCTP over DTLS (usrsctp in AF_CONN mode, one stack per process), the data channels on it and the
# connection that ties ICE, DTLS, SCTP and the channels together.
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
tavrel_link_static_archive(PkgConfig::USRSCTP usrsctp)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sctp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dcep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
)
target_link_libraries(tavrel_agent PRIVATE PkgConfig::USRSCTP)
