# Data-directory resolution and key-store creation: every process that opens the agent links this.
tavrel_add_library(tavrel_zizaru_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config/data_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config/process_once.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config/keystore_creation.cpp
  LINKS
    tavrel_agent
    tavrel_base
    fmt::fmt
    PkgConfig::SODIUM)
