# Key-store creation (the data-directory rule it uses is in tavrel_agent): every process that opens
# the agent links this.
tavrel_add_library(tavrel_zizaru_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config/keystore_creation.cpp
  LINKS
    tavrel_agent
    tavrel_base
    fmt::fmt
    PkgConfig::SODIUM)
