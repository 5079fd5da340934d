# cmake -DSCRIPT=<expand_page_includes.cmake> -DWORK=<empty folder> -P expand_page_includes_test.cmake
#
# Runs the pages' include expansion on small pages: what it writes, byte for
# byte (CMake strings are easily bent: semicolons, backslashes, "${...}"),
# and that a faulty include fails with a message naming the page, its line
# and what is wrong. WORK is removed at the end.
cmake_policy(VERSION 3.20)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/parts")
set(failures "")

# A part ending its last line, and one that does not (its line is ended for it).
file(WRITE "${WORK}/parts/head.html" "<div id=\"a;b\">\\x \${NOT_A_VARIABLE} &#9664;</div>\n<hr>\n")
file(WRITE "${WORK}/parts/tail.html" "<footer></footer>")

function(expand name page)
  file(WRITE "${WORK}/${name}.html" "${page}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DPAGE=${WORK}/${name}.html" "-DPARTS=${WORK}/parts" "-DOUTPUT=${WORK}/${name}.out"
            -P "${SCRIPT}"
    RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  set(result "${result}" PARENT_SCOPE)
  set(error "${error}" PARENT_SCOPE)
endfunction()

function(expect_page name page expected)
  expand("${name}" "${page}")
  if(NOT result EQUAL 0)
    set(failures "${failures}\n${name}: failed: ${error}" PARENT_SCOPE)
    return()
  endif()
  file(READ "${WORK}/${name}.out" written)
  if(NOT written STREQUAL expected)
    set(failures "${failures}\n${name}: wrote [${written}], expected [${expected}]" PARENT_SCOPE)
  endif()
endfunction()

function(expect_refused name page message)
  expand("${name}" "${page}")
  string(REGEX REPLACE "[ \n]+" " " error "${error}")  # CMake wraps long messages
  if(result EQUAL 0)
    set(failures "${failures}\n${name}: expanded a page it should refuse" PARENT_SCOPE)
  elseif(NOT error MATCHES "${message}")
    set(failures "${failures}\n${name}: the message [${error}] does not match [${message}]" PARENT_SCOPE)
  endif()
endfunction()

set(head "<div id=\"a;b\">\\x \${NOT_A_VARIABLE} &#9664;</div>\n<hr>\n")
expect_page(plain "<p>a; b \\ c</p>\n<!-- a comment -->\n" "<p>a; b \\ c</p>\n<!-- a comment -->\n")
expect_page(one "<body>\n<!--#include head.html-->\n<main></main>\n" "<body>\n${head}<main></main>\n")
expect_page(first_and_last "<!--#include head.html-->\n<!--#include tail.html-->" "${head}<footer></footer>\n")
expect_page(twice "<!--#include tail.html-->\n<p>;</p>\n<!--#include tail.html-->\n"
            "<footer></footer>\n<p>;</p>\n<footer></footer>\n")

expect_refused(missing "<body>\n\n<!--#include chrome_header.html-->\n"
               "missing.html:3: includes chrome_header.html, which .*parts does not hold")
expect_refused(outside "<!--#include ../missing.html-->\n" "outside.html:1: \"../missing.html\" is not the file name")
expect_refused(inline "<p><!--#include head.html--></p>\n" "inline.html:1: an include stands on a line of its own")
expect_refused(unclosed "<p></p>\n<!--#include head.html\n" "unclosed.html:2: the include is not closed")

file(REMOVE_RECURSE "${WORK}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "page includes:${failures}")
endif()
