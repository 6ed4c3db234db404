# Helpers that give every target of ours the same flags.

set(TAVREL_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports Asio's coroutine frames (allocated by aligned_new, freed by the frame's own
  # operator delete) as mismatched once they are inlined, as under the sanitizer build's -O1.
  list(APPEND TAVREL_WARNINGS -Wno-mismatched-new-delete)
endif()
if(TAVREL_WERROR)
  list(APPEND TAVREL_WARNINGS -Werror)
endif()

# Each undefined-behaviour check carries a static record of where it stands, and the sanitizer build
# links the whole library into every test program, so those records set how much disk the build
# needs. The pointer-overflow check costs the most of them and guards against wrapped pointer
# arithmetic, which the code here does not do; it is left out. (The sanitizer preset also links
# without PIE, which spares every record its dynamic relocation.)
if(TAVREL_SANITIZE)
  set(TAVREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=pointer-overflow
                             -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${TAVREL_SANITIZER_FLAGS})
  add_link_options(${TAVREL_SANITIZER_FLAGS})
endif()

# libFuzzer steers by coverage, so the code under test needs the coverage hooks too, not only the
# target's own file; the sanitizers turn silent memory faults into crashes it can report. clang 14
# cannot emit the function-type check for coroutines ("Cannot represent a difference across
# sections"), so that one check is left out.
if(TAVREL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

option(TAVREL_UNITY_TESTS "Compile each test program's sources together in batches" ON)
set(TAVREL_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per batch of a test program's unity build")

# tavrel_apply_flags(target): warnings and include root for code of ours.
function(tavrel_apply_flags target)
  target_compile_options(${target} PRIVATE ${TAVREL_WARNINGS})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
endfunction()

# The test and sanitizer presets also batch the libraries' sources (the release build compiles each
# on its own). A source whose file-local names clash with a neighbour's, or which g++ would then
# misjudge under -Wsubobject-linkage, is left out by name with SKIP_UNITY_BUILD_INCLUSION.
# Batches of 32: the agent library's 236 sources in 8 batches cost 565 CPU s against 625 in 15
# batches of 16 (g++ 12, -O2 -g1, two cores), and its largest batch peaks under 2 GB, below the
# largest single unit of the build.
option(TAVREL_UNITY_LIBRARIES "Compile each library's sources together in batches" OFF)
set(TAVREL_UNITY_LIBRARY_BATCH_SIZE 32 CACHE STRING "Sources per batch of a library's unity build")

# tavrel_add_library(name SOURCES ... LINKS ...)
function(tavrel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tavrel_apply_flags(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  # As for the test programs: the shared headers and template code are compiled once per batch.
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${TAVREL_UNITY_LIBRARIES}
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${TAVREL_UNITY_LIBRARY_BATCH_SIZE})
endfunction()

# tavrel_add_test(name SOURCES ... LINKS ... LABELS unit|integration [INTEGRATION_CASES pattern])
# GoogleTest program whose cases CTest discovers and runs one by one. INTEGRATION_CASES (a positive
# GoogleTest filter such as "TwoAgents*.*:EndToEnd.*") labels the cases it selects `integration` and
# the rest with LABELS, so one program can hold both kinds.
function(tavrel_add_test name)
  cmake_parse_arguments(ARG "" "INTEGRATION_CASES" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "tavrel_add_test(${name}): LABELS unit|integration is required")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  tavrel_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} tavrel_test_main tavrel_tsan_defaults GTest::gtest GTest::gmock)
  tavrel_use_pch(${name} test)
  # A test program's sources compile together in batches: the headers and the template code they
  # share (GoogleTest, Asio's coroutines) are then compiled once per batch instead of once per file.
  # A source whose file-local names clash with another's is left out by name with
  # SKIP_UNITY_BUILD_INCLUSION.
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${TAVREL_UNITY_TESTS}
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${TAVREL_UNITY_BATCH_SIZE})
  if(ARG_INTEGRATION_CASES)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${ARG_INTEGRATION_CASES}"
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${ARG_INTEGRATION_CASES}"
      PROPERTIES LABELS integration TIMEOUT 300)
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
  endif()
endfunction()

# tavrel_add_bench(name SOURCES ... LINKS ...): Google Benchmark program in <build>/bench/, never run by CTest.
function(tavrel_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tavrel_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

# tavrel_add_fuzz(name SOURCES ... LINKS ...)
# With clang and TAVREL_FUZZ: a libFuzzer program. Otherwise the target is only recorded here, and
# tavrel_add_fuzz_replay_programs() later builds one replay program per family of targets (the
# first folder under fuzz/), which CTest runs as fuzz_replay.<name> over fuzz/corpus/<name>/, so
# every corpus input is checked on every test run.
function(tavrel_add_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(TAVREL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${ARG_SOURCES})
    tavrel_apply_flags(${name})
    # tavrel_fuzz_init supplies LLVMFuzzerInitialize (libsodium set-up) to both kinds of driver.
    target_link_libraries(${name} PRIVATE ${ARG_LINKS} tavrel_fuzz_init)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  if(NOT id STREQUAL name)
    message(FATAL_ERROR "tavrel_add_fuzz(${name}): the name must be a C identifier")
  endif()
  get_property(known GLOBAL PROPERTY TAVREL_FUZZ_TARGETS)
  if(name IN_LIST known)
    message(FATAL_ERROR "tavrel_add_fuzz(${name}): a fuzz target of that name exists already")
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/fuzz" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" family "${folder}")
  if(family STREQUAL "" OR family MATCHES "^\\.\\.")
    message(FATAL_ERROR "tavrel_add_fuzz(${name}): call it from a folder under fuzz/")
  endif()
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${source}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAVREL_FUZZ_TARGETS ${name})
  set_property(GLOBAL PROPERTY TAVREL_FUZZ_${name}_FAMILY "${family}")
  set_property(GLOBAL PROPERTY TAVREL_FUZZ_${name}_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY TAVREL_FUZZ_${name}_SOURCES "${sources}")
  set_property(GLOBAL PROPERTY TAVREL_FUZZ_${name}_LINKS "${ARG_LINKS}")
endfunction()

set(TAVREL_FUZZ_BATCH_SIZE 16 CACHE STRING "Fuzz target sources per batch of a replay program")

# tavrel_add_fuzz_replay_programs(): called once, after every tavrel_add_fuzz. Each family's targets
# share one program: their sources compile together in batches of our own making (CMake's unity
# build cannot give each source's LLVMFuzzerTestOneInput a name of its own), and a generated
# registry maps each target's name to its entry. The driver takes the name first, then the corpus
# folders. A source whose file-local names clash with a neighbour's gets a batch of its own: mark it
# SKIP_UNITY_BUILD_INCLUSION in its folder.
function(tavrel_add_fuzz_replay_programs)
  if(TAVREL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_property(targets GLOBAL PROPERTY TAVREL_FUZZ_TARGETS)
  set(families)
  foreach(name IN LISTS targets)
    get_property(family GLOBAL PROPERTY TAVREL_FUZZ_${name}_FAMILY)
    list(APPEND families "${family}")
    list(APPEND members_${family} ${name})
  endforeach()
  list(REMOVE_DUPLICATES families)
  set(banner "// Generated by tavrel_add_fuzz_replay_programs(): each target's entry under a name of its own.\n")

  foreach(family IN LISTS families)
    string(MAKE_C_IDENTIFIER "fuzz_replay_${family}" program)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/replay/${family}")
    set(links)
    set(shared)         # the text of the batch being filled
    set(shared_count 0)
    set(batch_files)
    set(declarations)
    set(entries)
    set(batch_index 0)
    foreach(name IN LISTS members_${family})
      get_property(dir GLOBAL PROPERTY TAVREL_FUZZ_${name}_DIR)
      get_property(sources GLOBAL PROPERTY TAVREL_FUZZ_${name}_SOURCES)
      get_property(target_links GLOBAL PROPERTY TAVREL_FUZZ_${name}_LINKS)
      list(APPEND links ${target_links})
      string(APPEND declarations
        "extern \"C\" int tavrel_fuzz_entry_${name}(const std::uint8_t* data, std::size_t size);\n")
      string(APPEND entries "    {\"${name}\", &tavrel_fuzz_entry_${name}},\n")
      set(text "")
      set(alone FALSE)
      foreach(source IN LISTS sources)
        get_source_file_property(skip "${source}" DIRECTORY "${dir}" SKIP_UNITY_BUILD_INCLUSION)
        if(skip)
          set(alone TRUE)
        endif()
        string(APPEND text "#define LLVMFuzzerTestOneInput tavrel_fuzz_entry_${name}\n"
                           "#include \"${source}\"\n"
                           "#undef LLVMFuzzerTestOneInput\n")
      endforeach()
      if(alone)
        math(EXPR batch_index "${batch_index} + 1")
        set(file "${out}/batch_${batch_index}_${name}.cpp")
        file(CONFIGURE OUTPUT "${file}" CONTENT "${banner}${text}" @ONLY)
        list(APPEND batch_files "${file}")
        continue()
      endif()
      string(APPEND shared "${text}")
      list(LENGTH sources count)
      math(EXPR shared_count "${shared_count} + ${count}")
      if(shared_count GREATER_EQUAL TAVREL_FUZZ_BATCH_SIZE)
        math(EXPR batch_index "${batch_index} + 1")
        set(file "${out}/batch_${batch_index}.cpp")
        file(CONFIGURE OUTPUT "${file}" CONTENT "${banner}${shared}" @ONLY)
        list(APPEND batch_files "${file}")
        set(shared "")
        set(shared_count 0)
      endif()
    endforeach()
    if(shared_count GREATER 0)
      math(EXPR batch_index "${batch_index} + 1")
      set(file "${out}/batch_${batch_index}.cpp")
      file(CONFIGURE OUTPUT "${file}" CONTENT "${banner}${shared}" @ONLY)
      list(APPEND batch_files "${file}")
    endif()
    # Batches of an earlier layout would only mislead whoever reads the folder.
    file(GLOB stale "${out}/batch_*.cpp")
    list(REMOVE_ITEM stale ${batch_files})
    if(stale)
      file(REMOVE ${stale})
    endif()
    file(CONFIGURE OUTPUT "${out}/registry.cpp" CONTENT [=[
// Generated by tavrel_add_fuzz_replay_programs(): the fuzz targets of this replay program.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/replay_registry.hpp"

@declarations@
namespace tavrel::fuzz {

std::span<const ReplayTarget> replay_targets() {
  static constexpr ReplayTarget kTargets[] = {
@entries@  };
  return kTargets;
}

}  // namespace tavrel::fuzz
]=] @ONLY)

    add_executable(${program} ${batch_files} "${out}/registry.cpp")
    tavrel_apply_flags(${program})
    list(REMOVE_DUPLICATES links)
    # tavrel_fuzz_init supplies LLVMFuzzerInitialize (libsodium set-up) to both kinds of driver.
    target_link_libraries(${program} PRIVATE ${links} tavrel_fuzz_init tavrel_fuzz_replay)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
    if(TAVREL_BUILD_TESTS)
      foreach(name IN LISTS members_${family})
        add_test(NAME fuzz_replay.${name} COMMAND ${program} ${name} "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
        set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit)
      endforeach()
    endif()
  endforeach()
endfunction()
