# Compiler flags and the small helpers every module's CMakeLists uses.

set(RDZ_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(RDZ_WERROR)
  list(APPEND RDZ_WARNINGS -Werror)
endif()

if(RDZ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RDZ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RDZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RDZ_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(RDZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RDZ_FUZZ needs clang++")
  endif()
  # Everything is instrumented for coverage; only fuzz targets link the fuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# rdz_module(NAME SOURCES ... DEPS ...): the static library rdz_<NAME>.
# Headers are included as "module/file.h" from the src directory.
function(rdz_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(rdz_${name} STATIC ${A_SOURCES})
  target_include_directories(rdz_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_compile_options(rdz_${name} PRIVATE ${RDZ_WARNINGS})
  target_link_libraries(rdz_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# rdz_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary run by ctest.
function(rdz_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RDZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# rdz_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program.
function(rdz_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT RDZ_BENCH OR RDZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RDZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# rdz_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with RDZ_FUZZ.
function(rdz_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT RDZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RDZ_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY RDZ_FUZZ_TARGETS ${name})
endfunction()
