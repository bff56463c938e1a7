#include "bin/korvid-llm/text.hpp"

#include <fmt/format.h>

namespace korvid::llm {

std::string utf8_fault(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        auto const decoded = utils::decode_utf8(bytes, at);
        if (decoded.incomplete)
            return fmt::format("incomplete utf-8 byte sequence from index {}", at);
        if (!decoded.valid)
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", decoded.length, at);
        at += decoded.length;
    }
    return {};
}

std::string_view strip_leading_byte_order_marks(std::string_view text)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom))
        text.remove_prefix(bom.size());
    return text;
}

}
