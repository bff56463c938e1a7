#pragma once

// Language codes are compared by their primary subtag with a short alias table, never as whole
// tags: "pt-BR" and "pt_BR" are both "pt", the legacy "iw" is "he".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::language_detection {

// The primary subtag (before the first "-" or "_"), replaced by the alias table ("no" -> "nb",
// "tl" -> "fil", "iw" -> "he", "jw" -> "jv") when it is one of its two-letter codes. No change of
// letter case; the result is a part of `code` or a constant.
std::string_view language_code_alias(std::string_view code);

// ASCII letters lower-cased, then `language_code_alias`: "EN-us" -> "en", "NO" -> "nb".
std::string normalize_language_code(std::string_view code);

// The language every chunk reported (byte for byte the first one's), else none; none as well when
// there are no chunks or the first reported none.
std::optional<std::string> common_chunk_language(std::vector<std::optional<std::string>> const& chunk_languages);

}
