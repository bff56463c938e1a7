# Writes the catalog document into a C++ source as one raw string literal.
file(READ "${INPUT}" content)
string(FIND "${content}" ")korvid_catalog\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "catalog.json contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from src/catalog/catalog.json; do not edit.\n#include \"catalog/catalog.hpp\"\n\nnamespace korvid::catalog {\n\nstd::string_view embedded_catalog_text()\n{\n    static constexpr char text[] = R\"korvid_catalog(${content})korvid_catalog\";\n    return { text, sizeof(text) - 1 };\n}\n\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
