# oskren_module(<name> [DEPENDS <module>...] [LIBS <target>...] [SEPARATE <file>...])
#
# One static library per module from every .cpp under src/<name>/. Headers are
# included as "<name>/<file>.hpp" from src/. Each module adds itself to the
# oskren_app_modules interface target that the executable links. SEPARATE
# files are compiled on their own, outside the unity batches (BuildSpeed.cmake).
if(NOT TARGET oskren_app_modules)
  add_library(oskren_app_modules INTERFACE)
endif()

function(oskren_module name)
  cmake_parse_arguments(M "" "" "DEPENDS;LIBS;SEPARATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(oskren_${name} STATIC ${sources})
  target_include_directories(oskren_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  foreach(dep IN LISTS M_DEPENDS)
    target_link_libraries(oskren_${name} PUBLIC oskren_${dep})
  endforeach()
  target_link_libraries(oskren_${name} PUBLIC ${M_LIBS})
  target_link_libraries(oskren_app_modules INTERFACE oskren_${name})
  oskren_build_speed(oskren_${name} SEPARATE ${M_SEPARATE})
endfunction()

# oskren_tests(<module> [LIBS <target>...] [BATCH <n>] [SEPARATE <file>...])
#
# One test binary per module from every .cpp under tests/<module>/, registered
# with CTest test by test so that failures are reported by name. BATCH caps
# its unity batches (BuildSpeed.cmake); TIMEOUT the seconds each test may
# take (300 unless given).
function(oskren_tests name)
  cmake_parse_arguments(T "" "BATCH;TIMEOUT" "LIBS;SEPARATE" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE oskren_${name} oskren_test_support ${T_LIBS} GTest::gmock GTest::gtest)
  oskren_build_speed(test_${name} TEST BATCH "${T_BATCH}" SEPARATE ${T_SEPARATE})
  # Listing the tests starts the sanitized program, which on a busy machine
  # takes far longer than CMake's default of 5 s.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
