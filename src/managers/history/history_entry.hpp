#pragma once

// One history row as the rest of the system and the user interface see it, and the payload of
// the event that announces changes to the history.

#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvid::managers::history {

class Statement;

// How a transcription's language was chosen.
enum class LanguageSource { Selected, Model, Detected, Fallback };

std::string_view stored_name(LanguageSource);
// Exact match against the four texts; anything else is absent.
std::optional<LanguageSource> parse_language_source(std::string_view);

struct HistoryEntry {
    std::int64_t id { 0 }; // 0 until stored
    std::string file_name;
    std::int64_t timestamp { 0 }; // Unix seconds, UTC
    bool saved { false };
    std::string title;
    std::string transcription_text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
    bool post_process_requested { false };
    std::optional<std::string> source_name; // absent for a dictation
    std::optional<std::string> language;
    std::optional<LanguageSource> language_source;

    bool operator==(HistoryEntry const&) const = default;
};

// The user interface's form: every field under its name, absent values as null.
Json to_json(HistoryEntry const&);

// The columns every whole-entry query selects, under these names (the field names).
inline constexpr char kEntryColumns[] = "id, file_name, timestamp, saved, title, transcription_text, "
                                        "post_processed_text, post_process_prompt, post_process_requested, "
                                        "source_name, language, language_source";

// Maps the current row of a statement that selected kEntryColumns. A language source the
// program does not know reads as absent.
Result<HistoryEntry> history_row_to_entry(Statement const&);

// Each field with the reading of its column from a row (see utils/record_fields.hpp).
#define KORVID_HISTORY_ENTRY_FIELDS(FIELD)                    \
    FIELD(id, column_int64, optional)                         \
    FIELD(file_name, column_text, optional)                   \
    FIELD(timestamp, column_int64, optional)                  \
    FIELD(saved, column_bool, optional)                       \
    FIELD(title, column_text, optional)                       \
    FIELD(transcription_text, column_text, optional)          \
    FIELD(post_processed_text, column_optional_text, optional) \
    FIELD(post_process_prompt, column_optional_text, optional) \
    FIELD(post_process_requested, column_bool, optional)      \
    FIELD(source_name, column_optional_text, optional)        \
    FIELD(language, column_optional_text, optional)           \
    FIELD(language_source, column_language_source, optional)

struct HistoryUpdatePayload {
    struct Added { HistoryEntry entry; };
    struct Updated { HistoryEntry entry; };
    struct Deleted { std::int64_t id; };
    struct Toggled { std::int64_t id; };
    std::variant<Added, Updated, Deleted, Toggled> change;
};

Json to_json(HistoryUpdatePayload const&);

}
