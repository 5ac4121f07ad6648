# vantorel_test(NAME SOURCES... LIBS ...): one GoogleTest program registered with CTest.
function(vantorel_test name)
  # SERIAL: the tests wait on real time (windows, child processes) and run alone,
  # so that a machine busy with the other tests does not make them late.
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VANTOREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTOREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
