# Data-directory resolution, key-store creation and the profiles registry: every process that opens
# the agent links this.
tavrel_add_library(tavrel_zizaru_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_once.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keystore_creation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profile_mode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profiles_registry.cpp
  LINKS
    tavrel_agent
    tavrel_base
    fmt::fmt
    nlohmann_json::nlohmann_json
    PkgConfig::SODIUM)
