# Shared helpers for the package, test, benchmark and fuzz targets.

function(fg_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# The known-answer data the crypt and pq tests read; part of the repository, so its absence
# means a damaged checkout, which is better said now than as a dozen failing tests later.
set(FG_VECTORS_DIR "${PROJECT_SOURCE_DIR}/tests/vectors")
foreach(vector_file
    wycheproof/ed25519_test.json wycheproof/hkdf_sha512_test.json
    wycheproof/mldsa_65_sign_noseed_test.json wycheproof/mldsa_65_sign_seed_test.json
    wycheproof/mldsa_65_verify_test.json wycheproof/mlkem_768_encaps_test.json
    wycheproof/mlkem_768_keygen_seed_test.json wycheproof/mlkem_768_semi_expanded_decaps_test.json
    wycheproof/mlkem_768_test.json wycheproof/x25519_test.json
    wycheproof/xchacha20_poly1305_test.json
    cctv/ML-KEM/intermediate/ML-KEM-768.txt cctv/ML-KEM/unluckysample/ML-KEM-768.txt
    cctv/ML-KEM/strcmp/ML-KEM-768.txt cctv/ML-KEM/modulus/ML-KEM-768.txt.gz)
  if(NOT EXISTS "${FG_VECTORS_DIR}/${vector_file}")
    message(FATAL_ERROR "test vectors missing: ${FG_VECTORS_DIR}/${vector_file} not found "
                        "(tests/vectors/ is part of the repository; restore it from git)")
  endif()
endforeach()

# fg_library(<package> SOURCES a.cpp ... [DEPS fg_x PkgConfig::Y ...])
# Builds the static library fg_<package>; headers are included as "<package>/<file>.h"
# relative to src/.
function(fg_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(fg_${name} STATIC ${ARG_SOURCES})
  target_include_directories(fg_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fg_${name} PUBLIC ${ARG_DEPS})
  fg_warnings(fg_${name})
endfunction()

# fg_test(<name> SOURCES a_test.cpp ... [DEPS ...] [LABELS ...])
# A GoogleTest binary whose cases CTest discovers when the tests run (not at build time).
function(fg_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Helpers the suites share are included as "support/<file>.h".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    FG_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FG_VECTORS_DIR="${FG_VECTORS_DIR}")
  fg_warnings(${name})
  # The sanitizer build compiles the test code itself with less optimisation (-O1): test code
  # is half of what it compiles, and how fast it runs is not what the tests check; the code
  # under test keeps the build's own flags.
  if(FG_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${FG_TEST_COMPILE_OPTIONS})
  endif()
  set(props)
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# fg_bench(<name> SOURCES a_bench.cpp ... [DEPS ...])
function(fg_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  fg_warnings(${name})
endfunction()

# fg_fuzz(<name> SOURCES a_fuzz.cpp ... [DEPS ...])
# In the fuzz build, a libFuzzer target. In the ordinary build, the same source with a small
# main that feeds it every file of its seed corpus, registered as the CTest test
# fuzz_replay_<name without "fuzz_">. The corpus is corpus/<name without "fuzz_"> beside the
# source, or corpus/ itself when the directory holds a single target's seeds.
function(fg_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  string(REGEX REPLACE "^fuzz_" "" short ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${short})
  if(NOT IS_DIRECTORY ${corpus})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
  if(FG_BUILD_FUZZ)
    # scripts/fuzz-smoke starts each target from the seeds named here.
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz-corpus/${name} "${corpus}")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  # FuzzedDataProvider is a header of clang's, usable as is by g++; it is copied alone, since
  # the rest of clang's header directory would shadow the C library's.
  file(GLOB provider /usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h)
  if(provider)
    list(GET provider 0 provider)
    file(COPY ${provider} DESTINATION ${PROJECT_BINARY_DIR}/fuzz-include/fuzzer)
    target_include_directories(${name}_replay SYSTEM PRIVATE ${PROJECT_BINARY_DIR}/fuzz-include)
  endif()
  add_test(NAME fuzz_replay_${short} COMMAND ${name}_replay ${corpus})
  set_tests_properties(fuzz_replay_${short} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
