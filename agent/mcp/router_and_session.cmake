# The intent router with its clarifying questions, and the per-process session state.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher/intent_router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disambiguation/disambiguation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_state.cpp
)
