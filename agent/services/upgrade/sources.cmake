# Upgrade service: the signed release manifest, its evaluation and the pause switch, and the
# feedback agent's pre-shared key. Joined to tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manifest_signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/evaluation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pause.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feedback_psk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binary_swap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
)
