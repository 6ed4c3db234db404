# Which linker every program and test binary links with. mold links the test binaries several
# times faster than GNU ld, which matters on a two-core CI machine; lld is the fallback, then the
# compiler's default. TAVREL_LINKER names the first choice: mold, lld or system.
set(TAVREL_LINKER "mold" CACHE STRING "Preferred linker: mold, lld or system (falls back in that order)")
set_property(CACHE TAVREL_LINKER PROPERTY STRINGS mold lld system)

include(CheckLinkerFlag)
set(tavrel_linker_choices mold lld)
list(FIND tavrel_linker_choices "${TAVREL_LINKER}" tavrel_first)
if(TAVREL_LINKER STREQUAL "system")
  set(tavrel_linker_choices "")
elseif(tavrel_first EQUAL -1)
  message(FATAL_ERROR "TAVREL_LINKER must be mold, lld or system, not '${TAVREL_LINKER}'")
else()
  list(SUBLIST tavrel_linker_choices ${tavrel_first} -1 tavrel_linker_choices)
endif()

set(tavrel_linker_used "system")
foreach(linker ${tavrel_linker_choices})
  check_linker_flag(CXX "-fuse-ld=${linker}" TAVREL_HAS_LINKER_${linker})
  if(TAVREL_HAS_LINKER_${linker})
    add_link_options("-fuse-ld=${linker}")
    set(tavrel_linker_used "${linker}")
    break()
  endif()
endforeach()
message(STATUS "Linker: ${tavrel_linker_used}")

# Static constructors and start-up-only code go together instead of one page apart across the text:
# a cold start of the program touches about 80 fewer pages of it (measured: 700-723 page faults
# before, 637-639 after, and 4-5 ms less to reach the key store on a loaded machine). Eager binding
# (-z now) was measured too and gave nothing; the relative relocations could shrink with
# -z pack-relative-relocs, but mold 1.10 leaves out the version glibc needs to accept them.
check_linker_flag(CXX "-Wl,-z,keep-text-section-prefix" TAVREL_HAS_KEEP_TEXT_SECTION_PREFIX)
if(TAVREL_HAS_KEEP_TEXT_SECTION_PREFIX)
  add_link_options("-Wl,-z,keep-text-section-prefix")
endif()
