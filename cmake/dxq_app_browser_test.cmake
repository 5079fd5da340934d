# dxq_app_browser_test(<name> SCRIPT <file.test.mjs> [LABELS <labels...>]
#                      [ENVIRONMENT <NAME=value...>] [SHARDS <n>])
#
# A test of the whole application in a browser: node runs the script, which
# starts dxq, the testbed's backup service and Debian's chromium through
# testbed/app_fixture.mjs. The fixture finds the programs through the
# environment set here; screenshots go to the test's folder under the build
# tree (DXQ_SCREENSHOTS). Without chromium the script exits with 77, which
# CTest counts as skipped. ENVIRONMENT adds what a script needs beyond the
# fixture (the testbed's tools it runs itself). node runs the script itself
# rather than under --test, whose runner reports any exit of the script but
# 0 as a failed test.
#
# SHARDS splits a script whose tests take minutes between n CTest tests,
# <name>_shard1 to <name>_shardn, that run side by side: each runs every
# n-th of the script's tests (testbed/test_shard.mjs, which the script takes
# its test() from), so that a pass is not left waiting on one long script.
find_program(DXQ_NODE node)

# CTest starts tests by their measured cost, longest first, but a fresh tree
# has no measurements and starts them in the order they were added, which
# puts the whole-program tests (minutes each) last and leaves the run waiting
# on them at its end. Their COST puts them first from the start.
set(DXQ_LONG_TEST_COST 1000)

function(dxq_app_browser_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;SHARDS" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT DXQ_NODE)
    return()
  endif()
  if(NOT ARG_SHARDS)
    _dxq_app_browser_test_run(${name} "" ${ARGN})
    return()
  endif()
  foreach(shard RANGE 1 ${ARG_SHARDS})
    _dxq_app_browser_test_run(${name}_shard${shard} "DXQ_TEST_SHARD=${shard}/${ARG_SHARDS}" ${ARGN})
  endforeach()
endfunction()

function(_dxq_app_browser_test_run name shard)
  cmake_parse_arguments(ARG "" "SCRIPT;SHARDS" "LABELS;ENVIRONMENT" ${ARGN})
  set(environment
    DXQ_PROGRAM=$<TARGET_FILE:dxq> DXQ_BACKUP_SERVICE=$<TARGET_FILE:backup_service>
    DXQ_NODE_MODULES=${PROJECT_SOURCE_DIR}/node_modules DXQ_APP_FIXTURE=${PROJECT_SOURCE_DIR}/testbed/app_fixture.mjs
    DXQ_SCREENSHOTS=${CMAKE_CURRENT_BINARY_DIR}/screenshots/${name} ${shard} ${ARG_ENVIRONMENT})
  add_test(NAME ${name} COMMAND ${DXQ_NODE} --test-reporter=spec "${ARG_SCRIPT}")
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}" TIMEOUT 600 SKIP_RETURN_CODE 77 COST ${DXQ_LONG_TEST_COST}
    ENVIRONMENT "${environment}")
endfunction()
