/*
 * Reduces language codes to comparable primary subtags and finds the one language a set of chunks
 * agrees on.
 */
#include "language_detection/language_codes.hpp"

namespace korvid::language_detection {

std::string_view language_code_alias(std::string_view code)
{
    auto const primary = code.substr(0, code.find_first_of("-_"));
    if (primary.size() == 2) {
        if (primary == "no")
            return "nb";
        if (primary == "tl")
            return "fil";
        if (primary == "iw")
            return "he";
        if (primary == "jw")
            return "jv";
    }
    return primary;
}

std::string normalize_language_code(std::string_view code)
{
    std::string lowered(code);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // The alias can be a view into `lowered`, which ends with this function, so the result must be
    // copied into a string.
    return std::string(language_code_alias(lowered));
}

std::optional<std::string> common_chunk_language(std::vector<std::optional<std::string>> const& chunk_languages)
{
    if (chunk_languages.empty() || !chunk_languages.front())
        return std::nullopt;
    for (auto const& language : chunk_languages) {
        // An empty entry differs from the first, which holds a value here, so one chunk without a
        // language gives none.
        if (language != chunk_languages.front())
            return std::nullopt;
    }
    return chunk_languages.front();
}

}
