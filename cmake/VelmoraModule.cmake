# velmora_module(<target> [LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...] [SERIAL <file> <filter> ...]
#                [APART <source> ...])
# One library per module folder: src/**/*.cpp (and *.c, sub-folders group its parts), public
# headers in include/. The library is compiled in batches (VELMORA_UNITY_BATCH); APART names
# sources (relative to the module folder) whose headers clash with their neighbours', compiled
# on their own.
# All test/*_test.cpp of the module form one GoogleTest executable <target>_tests, compiled
# in batches of VELMORA_TEST_UNITY_BATCH files per translation unit (the files share their
# headers' parsing and code); ctest still runs every test on its own.
# SERIAL pairs a test file name with a gtest filter of tests whose timing must not share
# the machine with other tests: ctest runs them alone.
set(VELMORA_TEST_UNITY_BATCH 8 CACHE STRING "test files per translation unit of a module's test program (0: one file each)")
# A module's library is compiled in batches the same way: most of a source file's compile
# time goes to the headers it shares with its neighbours (parsing them, and emitting the
# same fmt and standard-library templates again in every object).
set(VELMORA_UNITY_BATCH 8 CACHE STRING "source files per translation unit of a library (0: one file each)")

# Compiles <target>'s sources VELMORA_UNITY_BATCH to a translation unit. What a source file
# keeps in its anonymous namespace or as static needs a name unique in its target.
function(velmora_unity target batch)
  if(batch GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # A type in a file's anonymous namespace is fine there; GCC warns about it only in
    # an included file, which a batch makes of every file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# ctest starts a test program once per test. Linked position-dependent, it has no relative
# relocations to apply at start: a sanitizer build's program otherwise writes to most pages
# of its data (a hundred megabytes of globals and their redzones) before main.
function(velmora_test_program exe)
  target_link_options(${exe} PRIVATE -no-pie)
endfunction()

function(velmora_module target)
  cmake_parse_arguments(M "" "" "LIBS;PRIVATE_LIBS;TEST_LIBS;SERIAL;APART" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(NOT _srcs)
    return()
  endif()
  add_library(${target} STATIC ${_srcs})
  velmora_unity(${target} ${VELMORA_UNITY_BATCH})
  foreach(_apart ${M_APART})
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${_apart}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_include_directories(${target}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  set(_exe "${target}_tests")
  add_executable(${_exe} ${_tests})
  velmora_unity(${_exe} ${VELMORA_TEST_UNITY_BATCH})
  velmora_test_program(${_exe})
  target_include_directories(${_exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/test")
  target_link_libraries(${_exe} PRIVATE ${target} ${M_TEST_LIBS} GTest::gmock_main)
  target_compile_definitions(${_exe} PRIVATE
    VELMORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test/data"
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(_serial "")
  set(_pairs ${M_SERIAL})
  while(_pairs)
    list(POP_FRONT _pairs _file _filter)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/test/${_file}.cpp")
      list(APPEND _serial "${_filter}")
    endif()
  endwhile()
  if(_serial)
    list(JOIN _serial ":" _serial)
    gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${_serial}" TEST_LIST ${_exe}_parallel PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${_serial}" TEST_LIST ${_exe}_serial PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
