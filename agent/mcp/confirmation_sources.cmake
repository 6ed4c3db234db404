# Two-turn confirmation, result scrubbing, the confirmation sweeper, and the
# dispatcher's small helpers: identity signature, push delivery mode, log events.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/confirmation/pending_confirmation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/confirmation/first_turn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/confirmation/whole_word.cpp
  ${CMAKE_CURRENT_LIST_DIR}/confirmation/scrub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/confirmation/sweeper.cpp
)

target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/identity_signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/push_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/dispatcher_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../repo/push_routes.cpp
)
