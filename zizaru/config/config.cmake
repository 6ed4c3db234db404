# Key-store creation and the profiles registry (the data-directory rule they use is in tavrel_agent):
# every process that opens the agent links this.
tavrel_add_library(tavrel_zizaru_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keystore_creation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profile_mode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profiles_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profiles_registry_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/openclaw_profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/profile_plan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/daemon_state_probe.cpp
  LINKS
    tavrel_agent
    tavrel_base
    tavrel_asio
    fmt::fmt
    nlohmann_json::nlohmann_json
    PkgConfig::SODIUM)
