# Messaging pipeline, outbound half: message store, outbox, composite transport with the local-mesh
# controller, send and scheduled messages. Joined to tavrel_agent from its own list.
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/messaging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/delivery_path.cpp
)
target_link_libraries(tavrel_agent PUBLIC ICU::uc ICU::i18n)
