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

void FoldedText::build_index() const
{
    std::array<std::uint32_t, 128> counts {};
    for (std::size_t index = 0; index < m_folded.size(); ++index) {
        char32_t c = m_folded[index];
        if (c < counts.size())
            ++counts[c];
        else
            m_other_positions.emplace_back(c, static_cast<std::uint32_t>(index));
    }
    for (std::size_t c = 0; c < counts.size(); ++c)
        m_ascii_starts[c + 1] = m_ascii_starts[c] + counts[c];
    m_ascii_positions.resize(m_ascii_starts[128]);
    auto fill = m_ascii_starts;
    for (std::size_t index = 0; index < m_folded.size(); ++index) {
        char32_t c = m_folded[index];
        if (c < counts.size())
            m_ascii_positions[fill[c]++] = static_cast<std::uint32_t>(index);
    }
    std::sort(m_other_positions.begin(), m_other_positions.end());
    m_other_indices.reserve(m_other_positions.size());
    for (auto const& entry : m_other_positions)
        m_other_indices.push_back(entry.second);
    m_indexed = true;
}

std::span<std::uint32_t const> FoldedText::positions_of(char32_t folded) const
{
    if (!m_indexed)
        build_index();
    if (folded < 128)
        return std::span<std::uint32_t const>(m_ascii_positions).subspan(m_ascii_starts[folded], m_ascii_starts[folded + 1] - m_ascii_starts[folded]);
    auto lower = std::lower_bound(m_other_positions.begin(), m_other_positions.end(), std::pair<char32_t, std::uint32_t>(folded, 0));
    auto upper = std::lower_bound(lower, m_other_positions.end(), std::pair<char32_t, std::uint32_t>(folded + 1, 0));
    auto first = static_cast<std::size_t>(lower - m_other_positions.begin());
    return std::span<std::uint32_t const>(m_other_indices).subspan(first, static_cast<std::size_t>(upper - lower));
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
