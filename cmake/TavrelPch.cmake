# Precompiled headers: only the heavy, stable third-party and standard headers that most of our
# sources parse, never a header of ours (an edit to one would rebuild everything, and a missing
# include of ours would go unnoticed). One header per family of targets, built once in a host
# target and reused by every test program; GCC refuses a header compiled with
# other macros or flags, and CMake's -Winvalid-pch with our -Werror turns that into an error
# rather than a silent slow path.
# Off by default: measured with g++ 12 at -O2 -g1, ccache disabled, loading the test family's
# header (some 220 MB) cost more than the parsing it saves. relay_tests' sources in unity batches:
# 159 CPU s without, 202 s with (plus 34 s once for the headers). Kept as an option so that a
# later compiler or a heavier tree can be measured again with -DTAVREL_PCH=ON; the GCC checks
# below apply then. Clang (the fuzz preset) has not been tried.
option(TAVREL_PCH "Precompile the heavy third-party headers, one per target family" OFF)

set(tavrel_pch_std
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <unordered_map>
  <utility> <variant> <vector>)
set(tavrel_pch_third_party
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)
# No library family: most library sources are light, and loading a header of this size (some
# 180 MB) cost them more than it saved (tavrel_protocol's 13 sources: 68 CPU s without, 113 with).
set(TAVREL_PCH_FAMILY_test ${tavrel_pch_std} ${tavrel_pch_third_party} <gtest/gtest.h> <gmock/gmock.h>)

# tavrel_pch_host(family LINKS ...): the target that compiles the family's header once.
function(tavrel_pch_host family)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  if(NOT TAVREL_PCH)
    return()
  endif()
  set(source "${PROJECT_BINARY_DIR}/generated/pch/${family}_pch_host.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Compiles the ${family} family's precompiled header.\n")
  add_library(tavrel_${family}_pch STATIC "${source}")
  tavrel_apply_flags(tavrel_${family}_pch)
  target_link_libraries(tavrel_${family}_pch PRIVATE ${ARG_LINKS})
  target_precompile_headers(tavrel_${family}_pch PRIVATE ${TAVREL_PCH_FAMILY_${family}})
endfunction()

# tavrel_use_pch(target family): reuse the family's header. The target takes the host's macros
# (Asio's configuration, FMT_SHARED), which the header was compiled with and GCC checks.
function(tavrel_use_pch target family)
  if(NOT TAVREL_PCH OR NOT TARGET tavrel_${family}_pch)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM tavrel_${family}_pch)
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:tavrel_${family}_pch,COMPILE_DEFINITIONS>)
endfunction()
