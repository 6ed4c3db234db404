tavrel_add_test(short_link_tests
  SOURCES
    short_link_client_test.cpp
    pairing_e2e_test.cpp
  LINKS
    tavrel_zizaru_relay
    tavrel_agent
    tavrel_sqlcipher
    test_support
    tavrel_test_support
    OpenSSL::Crypto
  LABELS integration)
target_include_directories(short_link_tests PRIVATE "${PROJECT_SOURCE_DIR}")
