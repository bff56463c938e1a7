#pragma once

// The product's clean-up of one dictation: the German text rules always, then (unless a skip
// condition holds) a language model whose answer is checked, restored and laid out, with the
// rule-corrected text as the fall-back of every failure. Also the previous-dictation slot that
// the next prompt may quote, and the clean-up test command of the settings screen.

#include "korvid/cleanup/cleanup_app.hpp"
#include "korvid/text/dictionary.hpp"
#include "korvid/text/snippets.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::cleanup {

// One line of the latency log "korvid-latenz.jsonl"; the pipeline fills its share, the
// transcription task the rest.
struct LatencyLogEntry {
    std::string zeit;
    std::string modus;
    std::string app;
    std::string kategorie;
    std::uint64_t woerter { 0 };
    std::optional<double> audio_s;
    std::optional<std::uint64_t> asr_ms;
    std::optional<std::uint64_t> llm_ms;
    std::optional<bool> llm_ok;
    std::optional<std::string> llm_grund;
    std::optional<std::uint64_t> einfuegen_ms;
    std::optional<std::uint64_t> gesamt_ms;
};
// Its field list (utils/record_fields.hpp): the keys of a latency line in their order. A line
// has every key; an empty field is null.
#define KORVID_LATENCY_LOG_ENTRY_FIELDS(FIELD)                                \
    FIELD(zeit, ::korvid::from_json<std::string>, required)                   \
    FIELD(modus, ::korvid::from_json<std::string>, required)                  \
    FIELD(app, ::korvid::from_json<std::string>, required)                    \
    FIELD(kategorie, ::korvid::from_json<std::string>, required)              \
    FIELD(woerter, ::korvid::from_json<std::uint64_t>, required)              \
    FIELD(audio_s, ::korvid::from_json<std::optional<double>>, required)      \
    FIELD(asr_ms, ::korvid::from_json<std::optional<std::uint64_t>>, required) \
    FIELD(llm_ms, ::korvid::from_json<std::optional<std::uint64_t>>, required) \
    FIELD(llm_ok, ::korvid::from_json<std::optional<bool>>, required)         \
    FIELD(llm_grund, ::korvid::from_json<std::optional<std::string>>, required) \
    FIELD(einfuegen_ms, ::korvid::from_json<std::optional<std::uint64_t>>, required) \
    FIELD(gesamt_ms, ::korvid::from_json<std::optional<std::uint64_t>>, required)

// One line of the latency log.
Json to_json(LatencyLogEntry const&);

struct CleanupResult {
    LatencyLogEntry entry;
    std::string text;     // to insert
    std::string label;    // "Korvid · E-Mail · Formal"
    std::optional<std::string> llm_text; // the accepted model text
    bool llm_failed { false };
};

CleanupResult process_dictation(std::optional<std::string> forced_reason, CleanupApp& app, std::string_view text,
    std::optional<AppCategory> category);

void store_previous_dictation(std::string_view text);
std::optional<std::string> previous_dictation();
void clear_previous_dictation();

// The German label of a category ("E-Mail") and a tone's name ("VeryCasual").
std::string_view category_label(AppCategory);
std::string_view tone_name(settings::ToneStyle);

// Local date and time with its UTC offset: "2026-03-05T09:05:07.250+01:00".
std::string timestamp_rfc3339(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The rule stages around the model call, for the pipeline and its benchmark.
struct DictationRules {
    text::DictionaryRules rules;
    std::string corrected;           // after the dictionary replacements
    text::ProtectedText protected_text; // snippet triggers as tokens
    std::string rule_text;           // the fall-back: snippets restored
    std::size_t words { 0 };
};
DictationRules apply_dictation_rules(std::string_view spoken, settings::KorvidSettings const&, bool german_and_english);
// The checked, restored and laid-out answer, or the reason it is refused.
Result<std::string> accept_answer(std::string_view answer, DictationRules const&, std::string_view spoken,
    settings::CleanupLevel);

// Why an answer cannot be used, or none (the checks of the pipeline, in their order).
std::optional<std::string> answer_rejection(std::string_view answer, std::string_view protected_text,
    settings::CleanupLevel level);

// `korvid_test_cleanup`: the pipeline on a typed text for a chosen category, leaving no trace.
Result<std::string> korvid_test_cleanup(CleanupApp& app, std::string_view text, AppCategory category);

}
