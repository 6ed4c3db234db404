# The two-agent harness and the test identity, compiled once for every test, benchmark and fuzz
# target that drives a pair of agents.
add_library(tavrel_crypto_test_support STATIC
  "${PROJECT_SOURCE_DIR}/tests/support/test_identity.cpp"
  "${PROJECT_SOURCE_DIR}/tests/support/crypto_pair.cpp")
tavrel_apply_flags(tavrel_crypto_test_support)
target_link_libraries(tavrel_crypto_test_support PUBLIC tavrel_agent nlohmann_json::nlohmann_json)
