# The quarantine store: private copies of risky files with their rows. Joined to tavrel_agent from
# its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
)
