# The inbound pipeline with the small readers it owns for its neighbours (session cards, P2P signals,
# skill subscriptions, the push bus): joined to tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/handle_incoming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle_incoming_decrypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle_incoming_route.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle_incoming_payload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../mcp/session_envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../p2p/signal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../push/push_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../skills/subscriptions.cpp
)
