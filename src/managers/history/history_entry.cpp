/*
 * Converts history entries between their three forms: database row, HistoryEntry and JSON. One
 * field list drives both the row reader and the entry's JSON, so a field added there reaches both.
 * Change events become JSON objects whose "action" tells the interface what happened.
 */
#include "managers/history/history_entry.hpp"

#include "managers/history/sqlite_connection.hpp"
#include "utils/record_fields.hpp"

#include <array>

namespace korvid::managers::history {

namespace {

// Read in both directions, by stored_name and parse_language_source, so what one writes the other
// can read back.
constexpr std::array<std::pair<LanguageSource, std::string_view>, 4> kLanguageSourceTexts { {
    { LanguageSource::Selected, "selected" },
    { LanguageSource::Model, "model" },
    { LanguageSource::Detected, "detected" },
    { LanguageSource::Fallback, "fallback" },
} };

// The column readers of the entry's field list, on the statement's current row.
Result<std::int64_t> column_int64(Statement const& row, char const* name) { return row.column_int64(name); }
Result<std::string> column_text(Statement const& row, char const* name) { return row.column_text(name); }
Result<bool> column_bool(Statement const& row, char const* name) { return row.column_bool(name); }
Result<std::optional<std::string>> column_optional_text(Statement const& row, char const* name)
{
    return row.column_optional_text(name);
}
// Null and an unknown text both give an absent value; only a failed column read is an error.
Result<std::optional<LanguageSource>> column_language_source(Statement const& row, char const* name)
{
    auto const text = TRY(row.column_optional_text(name));
    if (!text)
        return std::optional<LanguageSource>();
    return parse_language_source(*text);
}

}

std::string_view stored_name(LanguageSource source)
{
    for (auto const& [value, text] : kLanguageSourceTexts) {
        if (value == source)
            return text;
    }
    // Reached only for a value outside the table.
    return {};
}

std::optional<LanguageSource> parse_language_source(std::string_view text)
{
    for (auto const& [value, name] : kLanguageSourceTexts) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

Json to_json(HistoryEntry const& record)
{
    return KORVID_WRITE_RECORD(KORVID_HISTORY_ENTRY_FIELDS, record, fields::Form::Interface);
}

Result<HistoryEntry> history_row_to_entry(Statement const& row)
{
    HistoryEntry entry;
// The member's name is also the column's name: the id field expands to entry.id =
// TRY(column_int64(row, "id")). A query must therefore return its columns under the field names,
// though their order does not matter. The first column that fails to read ends the mapping with
// its error.
#define KORVID_READ_COLUMN(member, reader, rule) entry.member = TRY(reader(row, #member));
    KORVID_HISTORY_ENTRY_FIELDS(KORVID_READ_COLUMN)
#undef KORVID_READ_COLUMN
    return entry;
}

Json to_json(HistoryUpdatePayload const& payload)
{
    // std::visit needs a result for every alternative, so a new kind of change does not compile
    // until it has an overload here. Added and Updated carry the whole entry, while the other two
    // carry only the id.
    struct Visitor {
        Json operator()(HistoryUpdatePayload::Added const& added) const
        {
            return Json { { "action", "added" }, { "entry", to_json(added.entry) } };
        }
        Json operator()(HistoryUpdatePayload::Updated const& updated) const
        {
            return Json { { "action", "updated" }, { "entry", to_json(updated.entry) } };
        }
        Json operator()(HistoryUpdatePayload::Deleted const& deleted) const
        {
            return Json { { "action", "deleted" }, { "id", deleted.id } };
        }
        Json operator()(HistoryUpdatePayload::Toggled const& toggled) const
        {
            return Json { { "action", "toggled" }, { "id", toggled.id } };
        }
    };
    return std::visit(Visitor {}, payload.change);
}

}
