# Writes the linker arguments that make a program need exactly the shared libraries PROGRAM needs
# (its NEEDED entries, by their sonames), for the empty reference program of the start-up bench.
#   cmake -DPROGRAM=<file> -DOUTPUT=<file.rsp> -P needed_libraries.cmake
execute_process(COMMAND readelf --dynamic --wide "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" entries "${dynamic}")
set(arguments "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" soname "${entry}")
  string(APPEND arguments "-l:${soname}\n")
endforeach()
if(arguments STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} names no needed library")
endif()
file(WRITE "${OUTPUT}.new" "${arguments}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
