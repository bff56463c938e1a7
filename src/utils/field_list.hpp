#pragma once

// The expansions of a record's field list (see utils/record_fields.hpp) that need no JSON, for
// headers that only name or count a record's fields: names `LIST(KORVID_FIELD_NAME)`, count
// `0 LIST(KORVID_FIELD_COUNT)`.

#include <string_view>

#define KORVID_FIELD_NAME(member, reader, rule) std::string_view(#member),
#define KORVID_FIELD_COUNT(member, reader, rule) +1
