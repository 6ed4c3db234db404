# Agent tasks: the state machine, the store, inbound events, the start-up recovery scan, the
# transitions with their participant sends, the status view and the fifteen tools; joined to
# tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fsm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transitions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_drafting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_work.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_lifecycle.cpp
)
