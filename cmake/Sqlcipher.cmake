# SQLCipher from its amalgamation, which scripts/bootstrap extracts after checking its integrity.
set(TAVREL_SQLCIPHER_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlcipher")
if(NOT EXISTS "${TAVREL_SQLCIPHER_DIR}/sqlite3.c" OR NOT EXISTS "${TAVREL_SQLCIPHER_DIR}/sqlite3.h")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${TAVREL_SQLCIPHER_DIR}: run scripts/bootstrap first")
endif()

add_library(tavrel_sqlcipher STATIC "${TAVREL_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(tavrel_sqlcipher SYSTEM PUBLIC "${TAVREL_SQLCIPHER_DIR}")
target_compile_definitions(tavrel_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
          # Without it the busy handler can only sleep in whole seconds.
          HAVE_USLEEP=1)
# Third-party code: compiled without our warnings, and without sanitizer noise from its own tricks.
target_compile_options(tavrel_sqlcipher PRIVATE -w)
if(TAVREL_SANITIZE)
  # SQLite's b-tree balancing reads through pointer arrays in ways UBSan reports although they
  # are sound; the sanitizers are for our code. The runtime still links through our targets.
  target_compile_options(tavrel_sqlcipher PRIVATE -fno-sanitize=all)
endif()
set_target_properties(tavrel_sqlcipher PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(tavrel_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads m)
