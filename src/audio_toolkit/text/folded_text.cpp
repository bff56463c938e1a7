/*
 * Decodes a text into parallel arrays of characters, foldings and byte offsets, and finds where a
 * folded character or literal stands in it. The constructor fills the arrays in one pass, while
 * the position index waits for the first positions_of call. Buffers come from a small pool per
 * thread and return to it on destruction or move assignment. A literal folded by fold_literal can
 * be tried with match_literal_at at the places positions_of gives for its first character.
 */
#include "audio_toolkit/text/folded_text.hpp"

#include "audio_toolkit/text/unicode.hpp"

#include <algorithm>

namespace korvid::audio_toolkit::text {

namespace {

// A few sets of buffers per thread; very large ones are let go rather than kept.
constexpr std::size_t kPooledStorages = 4;
// Compared with the capacity of the character buffer, which is reserved by the text's byte length.
constexpr std::size_t kLargestPooledCharacters = std::size_t(1) << 20;

std::vector<FoldedText::Storage>& storage_pool()
{
    // One pool per thread needs no lock; buffers go to the pool of the thread that releases them.
    thread_local std::vector<FoldedText::Storage> pool;
    return pool;
}

}

FoldedText::FoldedText(std::string_view text)
    : m_text(text)
{
    auto& pool = storage_pool();
    if (!pool.empty()) {
        m_storage = std::move(pool.back());
        pool.pop_back();
    }
    auto& code_points = m_storage.code_points;
    auto& folded = m_storage.folded;
    auto& offsets = m_storage.offsets;
    // Clearing keeps the capacity, which is the gain from a pooled set.
    code_points.clear();
    folded.clear();
    offsets.clear();
    // The byte length is an upper bound, as each character takes at least one byte.
    code_points.reserve(text.size());
    folded.reserve(text.size());
    offsets.reserve(text.size() + 1);
    for (std::size_t offset = 0; offset < text.size();) {
        auto decoded = decode_at(text, offset);
        code_points.push_back(decoded.code_point);
        folded.push_back(fold_case(decoded.code_point));
        offsets.push_back(static_cast<std::uint32_t>(offset));
        offset += decoded.length;
    }
    // The extra entry gives the end of the last character. Offsets have 32 bits, so the text must
    // stay below 4 GiB.
    offsets.push_back(static_cast<std::uint32_t>(text.size()));
}

FoldedText::~FoldedText()
{
    release();
}

FoldedText::FoldedText(FoldedText&& other) noexcept
    : m_text(other.m_text)
    , m_storage(std::move(other.m_storage))
    , m_indexed(other.m_indexed)
    , m_ascii_starts(other.m_ascii_starts)
{
    // The moved-from object has lost its buffers; a flag left set would make positions_of apply
    // the old group starts to empty arrays.
    other.m_indexed = false;
}

FoldedText& FoldedText::operator=(FoldedText&& other) noexcept
{
    // Without this test a self-move would release the very buffers it is about to take.
    if (this != &other) {
        release();
        m_text = other.m_text;
        m_storage = std::move(other.m_storage);
        m_indexed = other.m_indexed;
        m_ascii_starts = other.m_ascii_starts;
        other.m_indexed = false;
    }
    return *this;
}

void FoldedText::release()
{
    // No capacity means there is nothing to pool, as after a move. Oversized buffers stay in place
    // and are freed by the destructor or the assignment that follows.
    if (m_storage.code_points.capacity() == 0 || m_storage.code_points.capacity() > kLargestPooledCharacters)
        return;
    auto& pool = storage_pool();
    if (pool.size() < kPooledStorages) {
        m_storage.ascii_positions.clear();
        m_storage.other_positions.clear();
        m_storage.other_indices.clear();
        pool.push_back(std::move(m_storage));
    }
    m_storage = Storage {};
}

// For "éa" in UTF-8 the offsets are 0, 2 and 3, so byte 1, inside the "é", gives index 1. The
// text's byte length gives size().
std::size_t FoldedText::index_at_or_after(std::size_t byte_offset) const
{
    auto const& offsets = m_storage.offsets;
    auto it = std::lower_bound(offsets.begin(), offsets.end(), byte_offset);
    return static_cast<std::size_t>(it - offsets.begin());
}

void FoldedText::build_index() const
{
    auto const& folded = m_storage.folded;
    auto& ascii_positions = m_storage.ascii_positions;
    auto& other_positions = m_storage.other_positions;
    auto& other_indices = m_storage.other_indices;
    ascii_positions.clear();
    other_positions.clear();
    other_indices.clear();
    // A counting sort for ASCII: count each character, turn the counts into group starts, then
    // place the indices. "abab" starts "a" at 0 and "b" at 2, giving the positions 0, 2, 1, 3.
    std::array<std::uint32_t, 128> counts {};
    for (std::size_t index = 0; index < folded.size(); ++index) {
        char32_t c = folded[index];
        if (c < counts.size())
            ++counts[c];
        else
            other_positions.emplace_back(c, static_cast<std::uint32_t>(index));
    }
    m_ascii_starts[0] = 0;
    for (std::size_t c = 0; c < counts.size(); ++c)
        m_ascii_starts[c + 1] = m_ascii_starts[c] + counts[c];
    ascii_positions.resize(m_ascii_starts[128]);
    // A copy is advanced while placing, so m_ascii_starts still marks where each group begins.
    auto fill = m_ascii_starts;
    for (std::size_t index = 0; index < folded.size(); ++index) {
        char32_t c = folded[index];
        if (c < counts.size())
            ascii_positions[fill[c]++] = static_cast<std::uint32_t>(index);
    }
    std::sort(other_positions.begin(), other_positions.end());
    other_indices.reserve(other_positions.size());
    // The indices are copied out of the pairs because positions_of returns a contiguous span of
    // them.
    for (auto const& entry : other_positions)
        other_indices.push_back(entry.second);
    m_indexed = true;
}

// The span points into this object's buffers, so it must not be used after the object is destroyed
// or assigned to.
std::span<std::uint32_t const> FoldedText::positions_of(char32_t folded) const
{
    if (!m_indexed)
        build_index();
    auto const& ascii_positions = m_storage.ascii_positions;
    auto const& other_positions = m_storage.other_positions;
    auto const& other_indices = m_storage.other_indices;
    if (folded < 128)
        return std::span<std::uint32_t const>(ascii_positions).subspan(m_ascii_starts[folded], m_ascii_starts[folded + 1] - m_ascii_starts[folded]);
    // The two searches enclose all entries of the character; if it does not occur they meet and
    // the span is empty.
    auto lower = std::lower_bound(other_positions.begin(), other_positions.end(), std::pair<char32_t, std::uint32_t>(folded, 0));
    auto upper = std::lower_bound(lower, other_positions.end(), std::pair<char32_t, std::uint32_t>(folded + 1, 0));
    auto first = static_cast<std::size_t>(lower - other_positions.begin());
    return std::span<std::uint32_t const>(other_indices).subspan(first, static_cast<std::size_t>(upper - lower));
}

std::u32string fold_literal(std::string_view literal)
{
    std::u32string folded;
    for (std::size_t offset = 0; offset < literal.size();) {
        auto decoded = decode_at(literal, offset);
        // One folded character per input character keeps the literal aligned with FoldedText,
        // which folds the same way.
        folded.push_back(fold_case(decoded.code_point));
        offset += decoded.length;
    }
    return folded;
}

// An empty literal matches at any index up to size() and returns that index. The result counts
// characters, so offset() is needed to get bytes.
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
