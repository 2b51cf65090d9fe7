# OSKREN_LIBFUZZER builds the whole project with libFuzzer's coverage
# instrumentation (clang only), so that the fuzz targets, here and in bench/,
# link the project's own libraries and get coverage feedback from them:
#
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DOSKREN_LIBFUZZER=ON -DOSKREN_BENCH=ON
#   cmake --build build/fuzz --target fuzz_cbor && build/fuzz/fuzz/fuzz_cbor -max_total_time=60
#
# Included by the top-level CMakeLists.txt before the modules.
option(OSKREN_LIBFUZZER "Instrument everything for libFuzzer and build the fuzz targets on it (clang)" OFF)
if(OSKREN_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSKREN_LIBFUZZER needs clang (CXX=clang++-19), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A libFuzzer target: libFuzzer's own main and mutation engine.
function(oskren_libfuzzer_target target)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()
