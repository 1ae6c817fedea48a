# Shared compile settings and helpers for Portavo targets.

set(PORTAVO_WARNINGS -Wall -Wextra -Wshadow -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wpedantic -Wconversion
    -Wsign-conversion -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough)
if(PORTAVO_WERROR)
  list(APPEND PORTAVO_WARNINGS -Werror)
endif()

# In a fuzz build every library carries the fuzzer's coverage instrumentation,
# so that the fuzzers see the paths inside the code they drive.
if(PORTAVO_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(PORTAVO_SANITIZE)
  add_compile_options(-fsanitize=${PORTAVO_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PORTAVO_SANITIZE})
endif()

# portavo_target_settings(target): warnings and the include root for one of our
# own targets. Every include is spelled from the project root ("util/path.h").
function(portavo_target_settings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_compile_features(${target} INTERFACE cxx_std_20)
  else()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${PORTAVO_WARNINGS})
    target_compile_features(${target} PUBLIC cxx_std_20)
  endif()
endfunction()

# portavo_library(name SOURCES ... [DEPENDS ...] [PRIVATE_DEPENDS ...]):
# a static library of one folder. DEPENDS are its public link dependencies and
# are the only way a folder reaches another.
function(portavo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    portavo_target_settings(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    portavo_target_settings(${name})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# portavo_program(name SOURCES ... [DEPENDS ...]): a program in build/bin.
function(portavo_program name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  portavo_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
endfunction()

# portavo_test(name SOURCES ... [DEPENDS ...] [THREADED]): a GoogleTest
# program whose cases CTest runs one by one. Test programs stay out of
# build/bin. THREADED marks tests of code that runs on several threads: they
# carry the CTest label "threaded" (the others "unit") and are the ones a ThreadSanitizer build
# (PORTAVO_THREADED_TESTS_ONLY=ON) builds and runs. RESOURCE_LOCK NAME keeps
# the cases from running at the same time as other cases holding NAME: tests
# that start substitute servers, or import through the real server
# controller, hold "velaserver". Every case runs with PORTAVO_SYSROOT set to
# build/test-sysroot unless it names a root of its own, so that no test reads
# or changes the machine's default root or sees its processes.
function(portavo_test name)
  if(NOT PORTAVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADED" "RESOURCE_LOCK" "SOURCES;DEPENDS" ${ARGN})
  if(PORTAVO_THREADED_TESTS_ONLY AND NOT ARG_THREADED)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  portavo_target_settings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main
                        GTest::gmock)
  # One label each: gtest_discover_tests flattens a list of labels.
  set(label unit)
  if(ARG_THREADED)
    set(label threaded)
  endif()
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Listing the tests runs the program; under Wine on a loaded machine the
  # start and the end of a program can take long.
  set(discovery_timeout 60)
  if(WIN32)
    set(discovery_timeout 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${discovery_timeout}
                       PROPERTIES LABELS ${label} ${lock}
                                  ENVIRONMENT "PORTAVO_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}"
                                  ENVIRONMENT_MODIFICATION
                                    "PORTAVO_SYSROOT=set:${PROJECT_BINARY_DIR}/test-sysroot")
endfunction()

# Programs beside the product (benchmarks, fuzz targets) land in build/DIR.
function(_portavo_side_program name dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  portavo_target_settings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${dir})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
endfunction()

# portavo_benchmark(name SOURCES ... [DEPENDS ...]): a benchmark program in
# build/bench. Benchmarks compare against what a user would use instead, in
# the same run, and print ratios; they are never part of the test suite.
function(portavo_benchmark name)
  if(PORTAVO_BUILD_BENCHMARKS)
    _portavo_side_program(${name} bench ${ARGN})
  endif()
endfunction()

# portavo_fuzzer(name SOURCES ... [DEPENDS ...]): a libFuzzer target in
# build/fuzz, built only with PORTAVO_BUILD_FUZZERS=ON and clang. The source
# defines LLVMFuzzerTestOneInput. A seed corpus, when the target has one, is
# made by a program or script of ours into build/fuzz/NAME.corpus, never
# downloaded.
function(portavo_fuzzer name)
  if(PORTAVO_BUILD_FUZZERS)
    _portavo_side_program(${name} fuzz ${ARGN})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# portavo_test_uses_stamped_program(test): gives a test program the path of a
# little program stamped with the version 3.5.0.17, as PORTAVO_STAMPED_PROGRAM.
function(portavo_test_uses_stamped_program test)
  if(TARGET ${test})
    add_dependencies(${test} stamped_program)
    target_compile_definitions(${test} PRIVATE
      PORTAVO_STAMPED_PROGRAM="$<TARGET_FILE:stamped_program>")
  endif()
endfunction()
