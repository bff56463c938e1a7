#pragma once

// Statistical language identification of text, restricted to an allow-list. The identifier's
// languages are named by ISO 639-3 codes; the rest of the system speaks ISO 639-1.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::language_detection {

// A language of the text identifier; opaque outside this module.
struct TextDetectorLanguage {
    int id { 0 };
    bool operator==(TextDetectorLanguage const&) const = default;
};

// The identifier's language for a code: two letters as ISO 639-1 ("zh" is Mandarin), three as
// ISO 639-3; none for a code the tables or the identifier do not know.
std::optional<TextDetectorLanguage> text_detector_language(std::string_view code);

struct IdentifiedText {
    TextDetectorLanguage language;
    double confidence { 0 }; // 0..1
    bool reliable { false };
};

// The most likely allowed language of the text; an empty allow-list allows every language.
std::optional<IdentifiedText> identify_text_language(std::string_view text,
    std::vector<TextDetectorLanguage> const& allowed);

// The system's code of an identified language: "zh" for Mandarin, else the ISO 639-1 code of its
// ISO 639-3 code; none when it has no two-letter code.
std::optional<std::string> text_language_code(TextDetectorLanguage);

// ISO 639 tables.
std::optional<std::string_view> iso639_3_of(std::string_view iso639_1);
std::optional<std::string_view> iso639_1_of(std::string_view iso639_3);

}
