/*
 * Trims and lowercases text byte by byte, without regard to the locale.
 */
#include "utils/text.hpp"

namespace korvid::utils {

std::string_view trim_ascii_whitespace(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto const first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(kSpace);
    // Both ends are inclusive, hence the + 1: two spaces, "ab" and a space give 3 - 2 + 1 = 2
    // bytes.
    return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

}
