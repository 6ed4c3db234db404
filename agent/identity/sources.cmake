# Identity, contacts and pairing: joined to tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tavrel_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unicode_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/short_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/sealed_blob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/invite_link_fragment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/invite_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/contacts.cpp
)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../services/pairing_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/short_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/pairing_code_initiate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/pairing_code_respond.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/accept_pairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/create_invite_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/complete_invite_pairing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/respond_to_invite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/message_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../services/security_alerts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolver.cpp
)
