# The sans-IO WebRTC stack's pure layers: addresses, SDP, STUN messages and the ICE agent; joined to
# tavrel_agent from its own list. STUN's FINGERPRINT is zlib's CRC-32, MESSAGE-INTEGRITY OpenSSL's
# HMAC-SHA1.
find_package(ZLIB REQUIRED)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice.cpp
)
target_link_libraries(tavrel_agent PUBLIC OpenSSL::Crypto ZLIB::ZLIB)
