#include "managers/history/history_entry.hpp"

#include "managers/history/sqlite_connection.hpp"

#include <array>

namespace korvid::managers::history {

namespace {

constexpr std::array<std::pair<LanguageSource, std::string_view>, 4> kLanguageSourceTexts { {
    { LanguageSource::Selected, "selected" },
    { LanguageSource::Model, "model" },
    { LanguageSource::Detected, "detected" },
    { LanguageSource::Fallback, "fallback" },
} };

Json optional_text(std::optional<std::string> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

}

std::string_view language_source_text(LanguageSource source)
{
    for (auto const& [value, text] : kLanguageSourceTexts) {
        if (value == source)
            return text;
    }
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

Json to_json(HistoryEntry const& entry)
{
    Json json = Json::object();
    json["id"] = entry.id;
    json["file_name"] = entry.file_name;
    json["timestamp"] = entry.timestamp;
    json["saved"] = entry.saved;
    json["title"] = entry.title;
    json["transcription_text"] = entry.transcription_text;
    json["post_processed_text"] = optional_text(entry.post_processed_text);
    json["post_process_prompt"] = optional_text(entry.post_process_prompt);
    json["post_process_requested"] = entry.post_process_requested;
    json["source_name"] = optional_text(entry.source_name);
    json["language"] = optional_text(entry.language);
    json["language_source"] = entry.language_source ? Json(language_source_text(*entry.language_source)) : Json(nullptr);
    return json;
}

Result<HistoryEntry> history_row_to_entry(Statement const& row)
{
    HistoryEntry entry;
    entry.id = TRY(row.column_int64("id"));
    entry.file_name = TRY(row.column_text("file_name"));
    entry.timestamp = TRY(row.column_int64("timestamp"));
    entry.saved = TRY(row.column_bool("saved"));
    entry.title = TRY(row.column_text("title"));
    entry.transcription_text = TRY(row.column_text("transcription_text"));
    entry.post_processed_text = TRY(row.column_optional_text("post_processed_text"));
    entry.post_process_prompt = TRY(row.column_optional_text("post_process_prompt"));
    entry.post_process_requested = TRY(row.column_bool("post_process_requested"));
    entry.source_name = TRY(row.column_optional_text("source_name"));
    entry.language = TRY(row.column_optional_text("language"));
    if (auto const source = TRY(row.column_optional_text("language_source")))
        entry.language_source = parse_language_source(*source);
    return entry;
}

Json to_json(HistoryUpdatePayload const& payload)
{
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
