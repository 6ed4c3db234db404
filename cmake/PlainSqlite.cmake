# A second static build of the same SQLite amalgamation, without SQLITE_HAS_CODEC. Every SQLCipher
# addition in the amalgamation sits under that macro, so this library is a plain SQLite that cannot
# encrypt. Only plain_sqlite_refusal_test links it: it compiles our keying and cipher check against
# this library and shows that they refuse it, and that it cannot read an agent database. Nothing
# else may link it (two SQLite builds in one binary would clash).
if(TARGET tavrel_plain_sqlite)
  return()
endif()

add_library(tavrel_plain_sqlite STATIC "${TAVREL_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(tavrel_plain_sqlite SYSTEM PUBLIC "${TAVREL_SQLCIPHER_DIR}")
target_compile_definitions(tavrel_plain_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# Only opened once by one test: not worth the optimiser's or the debugger's time on every build.
target_compile_options(tavrel_plain_sqlite PRIVATE -w -O0 -g0)
if(TAVREL_SANITIZE)
  target_compile_options(tavrel_plain_sqlite PRIVATE -fno-sanitize=all)  # as for SQLCipher
endif()
set_target_properties(tavrel_plain_sqlite PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(tavrel_plain_sqlite PUBLIC Threads::Threads m)

# The agent database it is tried on is made by storage_tests in its child mode (that binary links
# SQLCipher; this one must not).
tavrel_add_test(plain_sqlite_refusal_test
  SOURCES
    "${PROJECT_SOURCE_DIR}/tests/agent/storage/plain_sqlite_refusal_test.cpp"
    "${PROJECT_SOURCE_DIR}/agent/storage/cipher_check.cpp"
  LINKS
    tavrel_plain_sqlite
    tavrel_test_support
    PkgConfig::SODIUM
  LABELS unit)
target_compile_definitions(plain_sqlite_refusal_test PRIVATE
  TAVREL_STORAGE_TESTS_PATH="$<TARGET_FILE:storage_tests>")
add_dependencies(plain_sqlite_refusal_test storage_tests)
