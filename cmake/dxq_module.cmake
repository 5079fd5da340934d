# dxq_module(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_TOOLS <executables...>])
#
# One folder, up to three targets:
# - <name>: every *.cpp of the folder (not of its subfolders), a static
#   library linked into dxq and into the folders above it;
# - <name>_testing: the folder's test doubles (in-memory machines and
#   providers, fault-injecting layers) from testing/, a static library, or an
#   interface library when testing/ holds headers only. Only test binaries,
#   other test-support libraries, testbed/ and bench/ link it, never anything
#   that dxq links (scripts/check_layers fails the tests otherwise);
# - <name>_tests: every tests/*.cpp, one test binary that CTest runs case by
#   case, labelled <name>. It links <name>, <name>_testing, GoogleTest and
#   TEST_DEPS: the test-only libraries of the folder's tests (other folders'
#   _testing libraries, testbed libraries). Its main is platform_testing's:
#   every case keeps its temporary folders in one folder of its own, removed
#   as it ends (platform/testing/temp_folder.h).
#
# TEST_TOOLS names executables that the tests run (testbed tools such as
# mkbackup): they are built before the test binary, and each one's path
# reaches the tests as the macro DXQ_<NAME>, the tool's name in upper case.
# The tests' macros of paths (DXQ_SOURCE_DIR, DXQ_BINARY_DIR, DXQ_TEST_DATA,
# the tools) are C strings from dxq_path_definitions.
#
# A test binary names testbed targets although testbed/ is added after the
# folders below it: CMake resolves linked target names, add_dependencies and
# $<TARGET_FILE:...> when it generates, after every folder has been read, so
# each folder declares its tests' needs itself and no folder patches
# another's targets. What CMake would not catch is a misspelt name, which it
# takes for a system library (-l<name>): every name in TEST_DEPS and
# TEST_TOOLS without "::" is checked to be a target once the top folder is
# read.
#
# Headers are included by their path from the top of the tree:
# "common/errors.h", "platform/testing/memory_machine.h".
function(dxq_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_TOOLS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  file(GLOB testing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  file(GLOB testing_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.h)
  if(testing_sources)
    add_library(${name}_testing STATIC ${testing_sources})
    target_link_libraries(${name}_testing PUBLIC ${name})
  elseif(testing_headers)
    add_library(${name}_testing INTERFACE)
    target_link_libraries(${name}_testing INTERFACE ${name})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} platform_testing)
    if(TARGET ${name}_testing)
      target_link_libraries(${name}_tests PRIVATE ${name}_testing)
    endif()
    set(paths
      DXQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      DXQ_BINARY_DIR=${PROJECT_BINARY_DIR}
      DXQ_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
    foreach(tool ${ARG_TEST_TOOLS})
      string(TOUPPER "${tool}" tool_macro)
      add_dependencies(${name}_tests ${tool})
      list(APPEND paths "DXQ_${tool_macro}=$<TARGET_FILE:${tool}>")
    endforeach()
    dxq_path_definitions(${name}_tests ${paths})
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name})

    set(named ${ARG_TEST_DEPS} ${ARG_TEST_TOOLS})
    list(FILTER named EXCLUDE REGEX "::")
    foreach(target ${named})
      set_property(GLOBAL APPEND PROPERTY DXQ_NAMED_BY_TESTS "${name}_tests=${target}")
    endforeach()
  endif()
endfunction()

# Runs once the top folder (and so every folder) has been read.
function(_dxq_require_named_targets)
  get_property(pairs GLOBAL PROPERTY DXQ_NAMED_BY_TESTS)
  foreach(pair ${pairs})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 user)
    list(GET pair 1 target)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "${user} names ${target}, which no folder defines")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dxq_require_named_targets)
