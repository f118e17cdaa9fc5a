# velmora_module(<target> [LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...] [SERIAL <file> <filter> ...])
# One library per module folder: src/**/*.cpp (and *.c, sub-folders group its parts), public
# headers in include/.
# All test/*_test.cpp of the module form one GoogleTest executable <target>_tests, compiled
# in batches of VELMORA_TEST_UNITY_BATCH files per translation unit (the files share their
# headers' parsing and code); ctest still runs every test on its own.
# SERIAL pairs a test file name with a gtest filter of tests whose timing must not share
# the machine with other tests: ctest runs them alone.
set(VELMORA_TEST_UNITY_BATCH 8 CACHE STRING "test files per translation unit of a module's test program (0: one file each)")

# ctest starts a test program once per test. Linked position-dependent, it has no relative
# relocations to apply at start: a sanitizer build's program otherwise writes to most pages
# of its data (a hundred megabytes of globals and their redzones) before main.
function(velmora_test_program exe)
  target_link_options(${exe} PRIVATE -no-pie)
endfunction()

function(velmora_module target)
  cmake_parse_arguments(M "" "" "LIBS;PRIVATE_LIBS;TEST_LIBS;SERIAL" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(NOT _srcs)
    return()
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  set(_exe "${target}_tests")
  add_executable(${_exe} ${_tests})
  if(VELMORA_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${_exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_TEST_UNITY_BATCH})
    # A fixture in a file's anonymous namespace is fine there; GCC warns about it only in
    # an included file, which a batch makes of every test file.
    target_compile_options(${_exe} PRIVATE -Wno-subobject-linkage)
  endif()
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
