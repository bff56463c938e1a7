#include "managers/history/job_support.hpp"

#include <cstdint>

namespace korvid::managers::history {

namespace {

// Decodes one code point; malformed bytes count as a non-space character.
char32_t next_code_point(std::string_view text, std::size_t& at)
{
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return code;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}

bool is_blank(std::string_view utf8)
{
    for (std::size_t at = 0; at < utf8.size();) {
        if (!is_white_space(next_code_point(utf8, at)))
            return false;
    }
    return true;
}

bool wait_while_dictation_active(utils::CancelToken const& job_cancel, DictationActivityReader const& dictation_active,
    std::chrono::milliseconds poll_interval)
{
    if (job_cancel.is_cancelled())
        return false;
    for (;;) {
        auto const active = dictation_active ? dictation_active() : std::nullopt;
        if (!active || !*active)
            return true;
        // Wakes at once on a cancellation instead of finishing the poll interval.
        if (job_cancel.wait_for(poll_interval))
            return false;
    }
}

}
