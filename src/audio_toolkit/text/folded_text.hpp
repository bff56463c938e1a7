#pragma once

// A text read once into its characters and their simple case folding, so that literal words can
// be tried case-insensitively at every position without decoding the text again. The phrase and
// filler matchers are built on it: they are literal words only, and a regular expression would
// have to be compiled for each of them on every dictation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

namespace korvid::audio_toolkit::text {

class FoldedText {
public:
    // The text is not copied: it must outlive this object.
    explicit FoldedText(std::string_view text);
    ~FoldedText();
    FoldedText(FoldedText&&) noexcept;
    FoldedText& operator=(FoldedText&&) noexcept;
    FoldedText(FoldedText const&) = delete;
    FoldedText& operator=(FoldedText const&) = delete;

    std::string_view text() const { return m_text; }
    std::size_t size() const { return m_storage.code_points.size(); } // characters
    char32_t code_point(std::size_t index) const { return m_storage.code_points[index]; }
    char32_t folded(std::size_t index) const { return m_storage.folded[index]; }
    // Byte offset of character `index`; offset(size()) is the text's byte length.
    std::size_t offset(std::size_t index) const { return m_storage.offsets[index]; }
    // Index of the first character that starts at or after the byte offset.
    std::size_t index_at_or_after(std::size_t byte_offset) const;

    // Ascending indices of the characters whose folding is `folded`, so that a literal is tried
    // only where its first character stands. Built on first use; not for concurrent first use.
    std::span<std::uint32_t const> positions_of(char32_t folded) const;

    // The buffers, kept per thread between texts: a long dictation passes through many of these
    // one after another, and freeing its buffers each time would fault them in again each time.
    struct Storage {
        std::vector<char32_t> code_points;
        std::vector<char32_t> folded;
        std::vector<std::uint32_t> offsets;
        std::vector<std::uint32_t> ascii_positions;
        std::vector<std::pair<char32_t, std::uint32_t>> other_positions;
        std::vector<std::uint32_t> other_indices;
    };

private:
    void build_index() const;
    void release();

    std::string_view m_text;
    // Indices grouped by folded character: ASCII groups at m_ascii_starts, the others sorted by
    // (character, index) in other_positions.
    mutable Storage m_storage;
    mutable bool m_indexed { false };
    mutable std::array<std::uint32_t, 129> m_ascii_starts {};
};

// The simple case folding of each character of a literal.
std::u32string fold_literal(std::string_view literal);

// When the folded literal matches the text at character `index`, the index just after the match.
std::optional<std::size_t> match_literal_at(FoldedText const& text, std::size_t index, std::u32string_view folded);

}
