# What keeps the build cheap without changing what it compiles or checks:
# unity builds, precompiled headers of the outside libraries and a fast linker.
#
# Unity builds. Each library and test program compiles its .cpp files in
# batches of OSKREN_UNITY_BATCH, one translation unit per batch, in the order
# of the file names; which files share a batch shifts as files come and go.
# So within one library or test program, every .cpp file follows this rule:
#   - a name at file scope that is local to the file (in an unnamed namespace,
#     `static`, or a `using namespace` outside any function) is not used at
#     file scope by another .cpp file of the same target, not even as an
#     overload: name it after its own file's subject, or share one helper in a
#     header;
#   - a macro defined in a .cpp file is #undef'd at its end;
#   - each .cpp file includes what it uses: what an earlier file of its batch
#     included is gone once the batches shift;
#   - a class with external linkage does not hold a member whose type is in an
#     unnamed namespace (GCC's -Wsubobject-linkage fires inside a batch).
# A file that does not follow the rule is listed after SEPARATE in its
# module's oskren_module() or oskren_tests() call and compiled on its own.
# A break shows as "redefinition of ..." (or an ambiguous call) naming both
# files; OSKREN_UNITY=OFF compiles every file on its own.
option(OSKREN_UNITY "Compile the files of each target in batches (unity build)" ON)
set(OSKREN_UNITY_BATCH 32 CACHE STRING "Files per unity batch")
option(OSKREN_PCH "Precompile the outside libraries' headers per target of three or more units" ON)

# The outside headers every library and program may use: the standard library
# and Boost.JSON. Nothing of the project: a change there would recompile all.
set(OSKREN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility>
  <vector> <boost/json.hpp>)
set(OSKREN_PCH_TEST_HEADERS ${OSKREN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# oskren_build_speed(<target> [TEST] [BATCH <n>] [SEPARATE <file>...]): unity
# batches and precompiled headers for one target whose sources are already
# added; the SEPARATE files (relative to the calling directory) stay out of the
# batches. BATCH caps the files per batch below OSKREN_UNITY_BATCH for a target
# whose files each instantiate much of their own (a batch of them would take
# gigabytes to compile for little shared work).
function(oskren_build_speed target)
  cmake_parse_arguments(S "TEST" "BATCH" "SEPARATE" ${ARGN})
  set(batch ${OSKREN_UNITY_BATCH})
  if(S_BATCH AND S_BATCH LESS batch)
    set(batch ${S_BATCH})
  endif()
  if(OSKREN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    foreach(src IN LISTS S_SEPARATE)
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
        set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        message(WARNING "${target}: SEPARATE names ${src}, which is not in ${CMAKE_CURRENT_SOURCE_DIR}")
      endif()
    endforeach()
  endif()
  # A precompiled header costs about one translation unit to build, so it
  # pays only where a target compiles to a few of them.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources units)
  if(OSKREN_UNITY)
    list(LENGTH S_SEPARATE separate)
    math(EXPR units "(${units} - ${separate} + ${batch} - 1) / ${batch} + ${separate}")
  endif()
  if(OSKREN_PCH AND units GREATER_EQUAL 3)
    if(S_TEST)
      target_precompile_headers(${target} PRIVATE ${OSKREN_PCH_TEST_HEADERS})
    else()
      target_precompile_headers(${target} PRIVATE ${OSKREN_PCH_HEADERS})
    endif()
  endif()
endfunction()

# The linker: mold, else lld, else the compiler's default.
set(OSKREN_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: mold, then lld, when present)")
if(NOT OSKREN_LINKER)
  include(CheckLinkerFlag)
  foreach(candidate mold lld)
    string(TOUPPER "${candidate}" upper)
    check_linker_flag(CXX "-fuse-ld=${candidate}" OSKREN_HAVE_LD_${upper})
    if(OSKREN_HAVE_LD_${upper})
      set(OSKREN_LINKER "${candidate}")
      break()
    endif()
  endforeach()
endif()
if(OSKREN_LINKER)
  add_link_options("-fuse-ld=${OSKREN_LINKER}")
endif()
message(STATUS "oskren: linker ${OSKREN_LINKER}, unity ${OSKREN_UNITY} (${OSKREN_UNITY_BATCH}), pch ${OSKREN_PCH}")
