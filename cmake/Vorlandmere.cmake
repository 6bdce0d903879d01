# Shared build rules for every component folder.
#
#   vorlandmere_library(<target>
#       [DEPS <targets or link items>...]      public link dependencies
#       [PRIVATE_DEPS <items>...]
#       [TEST_DEPS <items>...]                 extra links for the test binary
#       [TEST_TIMEOUT <seconds>]               default 60
#       [TEST_LOCK <gtest filter> <lock>]      the tests the filter names
#                                              never run beside others
#                                              holding the same lock
#       [TEST_SERIAL <gtest filter>])          ... nor beside any test
#
# Sources are src/*.cpp (recursively), headers include/, tests tests/*.cpp
# (one GoogleTest binary per component, every test case registered with CTest
# and bounded in time) and fuzz targets fuzz/*.cpp (one libFuzzer binary each,
# built only with VORLANDMERE_FUZZ).

set(VORLANDMERE_WARNINGS -Wall -Wextra)

# Debian's hardening, as dpkg-buildflags gives it with hardening=+all: the
# service and the mail filter parse hostile files and mail as root with
# their own decoders. Stack protector and clash protection, format checks,
# fortified libc calls (they need the optimiser, and the sanitizers bring
# their own checks), full RELRO with immediate binding.
if(NOT VORLANDMERE_FUZZ)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
    -Wformat -Werror=format-security)
  if(NOT VORLANDMERE_SANITIZE)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

if(VORLANDMERE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VORLANDMERE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORLANDMERE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz)
  enable_testing()
endif()

set(VORLANDMERE_PYTHON3 /usr/bin/python3 CACHE FILEPATH "Python used by tests as an oracle")

function(vorlandmere_library target)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LOCK;TEST_SERIAL" ${ARGN})
  if(NOT ARG_TEST_TIMEOUT)
    set(ARG_TEST_TIMEOUT 60)
  endif()
  if(VORLANDMERE_SANITIZE)
    # Sanitized code runs several times slower; the bounds stay, scaled.
    math(EXPR ARG_TEST_TIMEOUT "${ARG_TEST_TIMEOUT} * 3")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(srcs)
    target_compile_options(${target} PRIVATE ${VORLANDMERE_WARNINGS})
  endif()

  if(VORLANDMERE_FUZZ)
    # Libraries are only built when a fuzz target needs them.
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(name ${f} NAME_WE)
      add_executable(fuzz_${name} ${f})
      target_link_libraries(fuzz_${name} PRIVATE ${target})
      # Fuzz targets may reach a component's private readers.
      target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzz fuzz_${name})
      # A short smoke run proves the target builds and survives its corpus.
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
      if(EXISTS ${corpus})
        # libFuzzer adds what it finds to its first folder: give it one in the
        # build tree so the committed seeds stay as they are.
        set(found ${CMAKE_CURRENT_BINARY_DIR}/fuzz_found/${name})
        file(MAKE_DIRECTORY ${found})
        add_test(NAME fuzz_${name} COMMAND fuzz_${name} -runs=20000 -max_total_time=60 ${found} ${corpus})
      else()
        add_test(NAME fuzz_${name} COMMAND fuzz_${name} -runs=20000 -max_total_time=60)
      endif()
      set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120)
    endforeach()
    return()
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    set(test_target ${target}_tests)
    add_executable(${test_target} ${tests})
    target_include_directories(${test_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${test_target} PRIVATE ${target} vorlandmere_testsupport ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${test_target} PRIVATE ${VORLANDMERE_WARNINGS})
    target_compile_definitions(${test_target} PRIVATE
      VORLANDMERE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      VORLANDMERE_PYTHON3="${VORLANDMERE_PYTHON3}")
    if(ARG_TEST_LOCK OR ARG_TEST_SERIAL)
      if(ARG_TEST_LOCK)
        list(GET ARG_TEST_LOCK 0 lock_filter)
        list(GET ARG_TEST_LOCK 1 lock_name)
        set(lock_property RESOURCE_LOCK ${lock_name})
      else()
        set(lock_filter "${ARG_TEST_SERIAL}")
        set(lock_property RUN_SERIAL TRUE)
      endif()
      gtest_discover_tests(${test_target}
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "${lock_filter}"
        PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT} ${lock_property})
      gtest_discover_tests(${test_target}
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${lock_filter}"
        PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT})
    else()
      gtest_discover_tests(${test_target}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT})
    endif()
  endif()
endfunction()

# A program: sources in the component's src/ with main in src/main.cpp.
function(vorlandmere_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VORLANDMERE_FUZZ)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${VORLANDMERE_WARNINGS})
endfunction()
