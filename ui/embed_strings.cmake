# cmake -DOUTPUT=<file.cpp> -DFOLDER=<strings folder> -DLANGUAGES=<tag=LANGID;...> -P embed_strings.cmake
#
# Writes the string tables of the user interface as a C++ source: one table
# per language, read from <FOLDER>/<tag>.json (an object of decimal string id
# to text). The build has checked the tables first (check_string_tables):
# each holds every id of English, so the tables are written as they stand
# and English fills nothing in; the run-time lookup keeps its own fallback.
# The texts are written as bytes, so that no text can end a literal.
cmake_minimum_required(VERSION 3.25)
set(bytes "")
set(entries "")
set(languages "")
set(offset 0)
set(entry_count 0)
foreach(language ${LANGUAGES})
  string(REGEX REPLACE "=.*$" "" tag "${language}")
  string(REGEX REPLACE "^[^=]*=" "" langid "${language}")
  file(READ "${FOLDER}/${tag}.json" table)
  string(JSON count LENGTH "${table}")
  string(APPEND languages "    {${langid}, \"${tag}\"},\n")
  set(ids "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON id MEMBER "${table}" ${i})
      list(APPEND ids "${id}")
    endforeach()
  endif()
  foreach(id ${ids})
    string(JSON text GET "${table}" "${id}")
    if(NOT id MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${FOLDER}/${tag}.json: \"${id}\" is not a string id")
    endif()
    string(LENGTH "${text}" length)
    string(HEX "${text}" hex)
    string(REGEX REPLACE "(..)" "0x\\1," hex "${hex}")
    string(APPEND bytes "${hex}\n")
    string(APPEND entries "    {${langid}, ${id}, ${offset}, ${length}},\n")
    math(EXPR offset "${offset} + ${length}")
    math(EXPR entry_count "${entry_count} + 1")
  endforeach()
endforeach()

file(WRITE "${OUTPUT}.tmp"
  "// Written by the build (ui/embed_strings.cmake) from resources/strings.\n"
  "#include \"ui/string_tables.h\"\n\n"
  "namespace vrui::pages::detail {\n\n"
  "extern const unsigned char kStringBytes[] = {\n${bytes}0};\n"
  "extern const StringEntry kStringEntries[] = {\n${entries}};\n"
  "extern const std::size_t kStringEntryCount = ${entry_count};\n"
  "extern const StringLanguage kStringLanguages[] = {\n${languages}};\n"
  "extern const std::size_t kStringLanguageCount = sizeof(kStringLanguages) / sizeof(kStringLanguages[0]);\n\n"
  "} // namespace vrui::pages::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
