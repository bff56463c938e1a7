#include "lib/interface/describe.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace korvid::interface {

void check_notes(std::string_view record, std::vector<FieldDescription> const& fields, FieldNotes notes)
{
    for (auto const& note : notes) {
        auto const known = std::any_of(fields.begin(), fields.end(), [&](FieldDescription const& f) { return f.key == note.key; });
        if (!known) {
            // The description is built once at start, before any window: a stale note is a build mistake.
            fmt::print(stderr, "The description of {} has a note for `{}`, which its field list lacks\n", record, note.key);
            std::abort();
        }
    }
}

}
