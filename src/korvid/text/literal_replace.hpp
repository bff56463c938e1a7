#pragma once

#include <string>
#include <string_view>

namespace korvid::text {

// Every occurrence of `from` (not empty) replaced by `to`, left to right; inserted text is
// never searched again.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, copied)) {
        out.append(text.substr(copied, at - copied));
        out.append(to);
        copied = at + from.size();
    }
    out.append(text.substr(copied));
    return out;
}

}
