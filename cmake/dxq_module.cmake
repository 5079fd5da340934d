# dxq_module(<name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One static library per top-level folder: every *.cpp of the folder (not of
# its subfolders) goes into the library <name>; every tests/*_test.cpp goes
# into the test binary <name>_tests, which CTest runs case by case. Headers
# are included by their path from the top of the tree: "common/errors.h".
function(dxq_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      DXQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      DXQ_BINARY_DIR="${PROJECT_BINARY_DIR}"
      DXQ_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()
