# Backup and restore: sealed archives, export and listing, restore with the master-key swap. Joined
# to tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_restore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_swap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/password_strength.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
)
target_link_libraries(tavrel_agent PRIVATE PkgConfig::LIBZIP tavrel_zxcvbn)
