# Messaging pipeline, outbound half: message store, outbox, composite transport with the local-mesh
# controller, send and scheduled messages. Joined to tavrel_agent from its own list.
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/messaging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notification.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scheduled_dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/accept_intro_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/handle_incoming_resync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/delivery_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/composite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../local_mesh/controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../identity/mailbox_hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../use_cases/send_message.cpp
)
target_link_libraries(tavrel_agent PUBLIC ICU::uc ICU::i18n)
