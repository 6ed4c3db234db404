# Every external library the build uses; scripts/bootstrap installs them.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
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
