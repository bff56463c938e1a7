#pragma once

// The last step of every local transcription: text language identification when nothing else
// says the language, Chinese script, custom words, filler words, stutters and white space.

#include "settings/settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::managers::transcription {

inline constexpr char kLogTarget[] = "korvid_app_lib::managers::transcription";

// How the language of a transcript's text is known. Never stored.
struct OutputLanguageEvidence {
    enum class Kind { UserSelected, ModelConstrained, ModelDetected, Detected, TextDetected, TranslatedToEnglish, Unknown };
    Kind kind { Kind::Unknown };
    std::string code; // for the first five kinds

    static OutputLanguageEvidence of(Kind kind, std::string code) { return { kind, std::move(code) }; }
    static OutputLanguageEvidence translated() { return { Kind::TranslatedToEnglish, {} }; }
    static OutputLanguageEvidence unknown() { return { Kind::Unknown, {} }; }
    bool operator==(OutputLanguageEvidence const&) const = default;
};

// `UserSelected("de")`, `TranslatedToEnglish`, `Unknown`.
std::string debug_text(OutputLanguageEvidence const&);

// The code the evidence carries; "en" when translated; none when unknown.
std::optional<std::string> cleanup_language(OutputLanguageEvidence const&);

std::string postprocess_transcript(std::string_view text, settings::AppSettings const&, bool vocabulary_given,
    OutputLanguageEvidence evidence, std::vector<std::string> const& model_languages);

// The committed and tentative parts of a live text, each converted to the chosen Chinese script
// when their combined text is Chinese; otherwise as they are.
std::pair<std::string, std::string> live_text_in_script(std::string committed, std::string tentative,
    OutputLanguageEvidence const&, settings::ChineseScript);

// The words of a text for comparison: maximal runs of letters and digits, lower-cased.
std::vector<std::string> transcript_words(std::string_view text);

}
