# Every external library the build uses; scripts/bootstrap installs them.
set(THREADS_PREFER_PTHREAD_FLAG ON)

# Every shared library costs each start of the program a mapping, its relocations and symbol
# look-ups in the loader, and the program starts often (an MCP host spawns `mcp-server` for each
# session). Where the -dev package ships a static archive that links into a position-independent
# program, the library is linked from it: libsodium, PCRE2, yaml-cpp, cmark-gfm, usrsctp and
# Boost.URL. Shared they stay: OpenSSL and libz (libzip needs them shared, so they load anyway,
# and libssl's archive needs libcrypto's internals), libargon2 (its internal symbols clash with
# libsodium's copy of the same code), libzxcvbn (its archive is not position-independent), ICU
# (its 30 MB data archive would be copied into every test program), and fmt, libzip and mimalloc
# (no archive).
function(tavrel_link_static_archive target name)
  find_library(TAVREL_STATIC_${name} NAMES lib${name}.a)
  if(NOT TAVREL_STATIC_${name})
    return()  # no archive: the shared library stays
  endif()
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM libraries REPLACE "^.*/lib${name}\\.so$" "${TAVREL_STATIC_${name}}")
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${libraries}")
endfunction()
set(Boost_USE_STATIC_LIBS ON)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
tavrel_link_static_archive(PkgConfig::SODIUM sodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# Backup archives: ZIP in memory, and the password-strength estimate.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_path(ZXCVBN_INCLUDE_DIR zxcvbn.h REQUIRED)
find_library(ZXCVBN_LIBRARY NAMES zxcvbn REQUIRED)
add_library(tavrel_zxcvbn INTERFACE)
target_include_directories(tavrel_zxcvbn INTERFACE ${ZXCVBN_INCLUDE_DIR})
target_link_libraries(tavrel_zxcvbn INTERFACE ${ZXCVBN_LIBRARY})
# Inbound text screening: regular expressions, core CommonMark, NFKC and full lower-casing.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
tavrel_link_static_archive(PkgConfig::PCRE2 pcre2-8)
pkg_check_modules(CMARK_GFM REQUIRED libcmark-gfm)
# Core CommonMark only: Debian's .pc also names the extensions library, which ships no link-time file.
find_library(CMARK_GFM_CORE_ARCHIVE NAMES libcmark-gfm.a cmark-gfm HINTS ${CMARK_GFM_LIBRARY_DIRS} REQUIRED)
add_library(tavrel_cmark_gfm INTERFACE)
target_include_directories(tavrel_cmark_gfm INTERFACE ${CMARK_GFM_INCLUDE_DIRS})
target_link_libraries(tavrel_cmark_gfm INTERFACE ${CMARK_GFM_CORE_ARCHIVE})
find_package(ICU REQUIRED COMPONENTS uc i18n)
# Host configuration files: TOML (Codex) and YAML (Hermes).
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)
tavrel_link_static_archive(PkgConfig::YAML_CPP yaml-cpp)
if(TAVREL_USE_MIMALLOC)
  find_package(mimalloc REQUIRED)
endif()
if(TAVREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TAVREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio with C++20 coroutines, standalone from Boost.System's compiled part.
add_library(tavrel_asio INTERFACE)
target_link_libraries(tavrel_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tavrel_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
