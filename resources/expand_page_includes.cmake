# cmake -DPAGE=<page.html> -DPARTS=<folder> -DOUTPUT=<file> -P expand_page_includes.cmake
#
# Writes the page as the browser receives it: each line
# `<!--#include <name>-->` becomes the bytes of <name> in PARTS (the markup
# several pages share, kept once), the rest of the page is copied as it is.
# A part's own end of line stands for the directive's, so a page written
# with an include serves the same bytes as the page that carried the markup
# itself. Parts are taken as they are (they include nothing). A directive
# naming a part PARTS lacks, or not standing on a line of its own, fails the
# build: a page served with the directive left in would lose its markup
# silently.
cmake_policy(VERSION 3.20)
set(directive "<!--#include ")
string(LENGTH "${directive}" directive_length)
file(READ "${PAGE}" text)
set(expanded "")
set(line 1)
while(TRUE)
  string(FIND "${text}" "${directive}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${text}" 0 ${at} before)
  string(REGEX MATCHALL "\n" ends "${before}")
  list(LENGTH ends count)
  math(EXPR line "${line} + ${count}")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "-->" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "${PAGE}:${line}: the include is not closed with -->")
  endif()
  math(EXPR name_length "${close} - ${directive_length}")
  string(SUBSTRING "${text}" ${directive_length} ${name_length} name)
  string(STRIP "${name}" name)
  math(EXPR after "${close} + 3")
  string(SUBSTRING "${text}" ${after} -1 text)
  string(SUBSTRING "${text}" 0 1 next)
  if(NOT (before STREQUAL "" OR before MATCHES "\n$") OR NOT (text STREQUAL "" OR next STREQUAL "\n"))
    message(FATAL_ERROR "${PAGE}:${line}: an include stands on a line of its own")
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
    message(FATAL_ERROR "${PAGE}:${line}: \"${name}\" is not the file name of a part in ${PARTS}")
  endif()
  if(NOT EXISTS "${PARTS}/${name}" OR IS_DIRECTORY "${PARTS}/${name}")
    message(FATAL_ERROR "${PAGE}:${line}: includes ${name}, which ${PARTS} does not hold")
  endif()
  file(READ "${PARTS}/${name}" part)
  if(NOT part STREQUAL "" AND NOT part MATCHES "\n$")
    string(APPEND part "\n")
  endif()
  if(next STREQUAL "\n")
    string(SUBSTRING "${text}" 1 -1 text)
  endif()
  string(APPEND expanded "${before}${part}")
  math(EXPR line "${line} + 1")
endwhile()
string(APPEND expanded "${text}")
file(WRITE "${OUTPUT}" "${expanded}")
