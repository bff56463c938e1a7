#include "audio_toolkit/text/folded_text.hpp"

#include "audio_toolkit/text/unicode.hpp"

#include <algorithm>

namespace korvid::audio_toolkit::text {

FoldedText::FoldedText(std::string_view text)
    : m_text(text)
{
    m_code_points.reserve(text.size());
    m_folded.reserve(text.size());
    m_offsets.reserve(text.size() + 1);
    for (std::size_t offset = 0; offset < text.size();) {
        auto decoded = decode_at(text, offset);
        m_code_points.push_back(decoded.code_point);
        m_folded.push_back(fold_case(decoded.code_point));
        m_offsets.push_back(static_cast<std::uint32_t>(offset));
        offset += decoded.length;
    }
    m_offsets.push_back(static_cast<std::uint32_t>(text.size()));
}

std::size_t FoldedText::index_at_or_after(std::size_t byte_offset) const
{
    auto it = std::lower_bound(m_offsets.begin(), m_offsets.end(), byte_offset);
    return static_cast<std::size_t>(it - m_offsets.begin());
}

std::u32string fold_literal(std::string_view literal)
{
    std::u32string folded;
    for (std::size_t offset = 0; offset < literal.size();) {
        auto decoded = decode_at(literal, offset);
        folded.push_back(fold_case(decoded.code_point));
        offset += decoded.length;
    }
    return folded;
}

std::optional<std::size_t> match_literal_at(FoldedText const& text, std::size_t index, std::u32string_view folded)
{
    if (index + folded.size() > text.size())
        return std::nullopt;
    for (std::size_t k = 0; k < folded.size(); ++k) {
        if (text.folded(index + k) != folded[k])
            return std::nullopt;
    }
    return index + folded.size();
}

}
