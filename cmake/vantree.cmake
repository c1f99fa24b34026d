# Build helpers shared by every module.

set(VANTREE_WARNINGS -Wall -Wextra)

if(VANTREE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build instruments every library, not only the fuzz entry points,
# so libFuzzer sees the coverage of the code under test.
if(VANTREE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# add_subdirectory() for every folder matching PATTERN (relative to the
# source root) that holds a CMakeLists.txt, in name order.
function(vantree_add_module_dirs pattern)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${pattern})
  list(SORT dirs)
  foreach(d IN LISTS dirs)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${d} AND EXISTS ${CMAKE_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${d} ${CMAKE_BINARY_DIR}/${d})
    endif()
  endforeach()
endfunction()

# Firmware code: same flags on both targets (no exceptions, no RTTI).
# The chosen target may post-process firmware libraries: the host routes
# their allocations to the system heap (targets/host/firmware_symbols.cmake).
function(vantree_firmware_target tgt)
  target_compile_options(${tgt} PRIVATE ${VANTREE_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(COMMAND vantree_target_firmware_library)
    vantree_target_firmware_library(${tgt})
  endif()
endfunction()
include(${CMAKE_SOURCE_DIR}/targets/${VANTREE_TARGET}/firmware_symbols.cmake OPTIONAL)

# Host tools and test code: warnings only.
function(vantree_host_target tgt)
  target_compile_options(${tgt} PRIVATE ${VANTREE_WARNINGS})
endfunction()

# vantree_add_gtest(NAME name LABEL label SOURCES ... [LIBS ...] [TIMEOUT s])
# One test program, registered with ctest under its module's label.
function(vantree_add_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  vantree_host_target(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
endfunction()

# vantree_add_benchmark(NAME name LABEL label SOURCES ... [LIBS ...])
# Benchmarks print figures; they are built with the tests but run only by
# `./vantree bench` (label "bench"), never as pass/fail timing checks.
function(vantree_add_benchmark)
  cmake_parse_arguments(B "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  vantree_host_target(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(benchmark_FOUND)
    target_link_libraries(${B_NAME} PRIVATE benchmark::benchmark)
  endif()
endfunction()

# vantree_add_fuzzer(NAME name LABEL label SOURCES ... [LIBS ...] [CORPUS dir])
# A libFuzzer entry point (LLVMFuzzerTestOneInput). With VANTREE_FUZZ (clang)
# it links against libFuzzer and joins the "fuzzers" target and the list
# tests/fuzz/run_fuzzers.py runs (./vantree fuzz); otherwise it links a small
# driver that replays the seed corpus and the inputs fuzzing has found
# (tests/fuzz/findings/NAME, kept in the tree), registered as a test so the
# target always builds and its seeds and findings always pass.
function(vantree_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;LABEL;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(VANTREE_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_property(GLOBAL APPEND PROPERTY VANTREE_FUZZERS ${F_NAME})
  else()
    add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_driver.cpp)
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS} ${CMAKE_SOURCE_DIR}/tests/fuzz/findings/${F_NAME})
    set_tests_properties(${F_NAME} PROPERTIES LABELS "${F_LABEL};fuzz" TIMEOUT 300)
  endif()
  vantree_host_target(${F_NAME})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()

# The fuzz build's list of its fuzzers (name and program, one a line) for
# tests/fuzz/run_fuzzers.py, and one target that builds them all; made once
# every module has added its own.
function(vantree_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY VANTREE_FUZZERS)
  set(lines "")
  foreach(f IN LISTS fuzzers)
    string(APPEND lines "${f} $<TARGET_FILE:${f}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${lines}")
  add_custom_target(fuzzers DEPENDS ${fuzzers})
endfunction()
if(VANTREE_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vantree_fuzzer_list)
endif()
