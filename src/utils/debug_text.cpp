/*
 * Renders text and floating-point numbers for debug output, with control characters made visible
 * and finite whole numbers still recognisable as floats.
 */
#include "utils/debug_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace korvid::utils {

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20 and pass through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

namespace {

template<typename F>
std::string render_float(F value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    auto text = fmt::format("{}", value);
    // "1" becomes "1.0", while "1.5" and "1e+20" stay.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

}

std::string debug_float(double value) { return render_float(value); }
// Kept apart from double, because 0.1f widened would print as 0.10000000149011612.
std::string debug_float(float value) { return render_float(value); }

}
