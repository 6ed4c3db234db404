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
