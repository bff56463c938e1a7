#pragma once

// Cutting long recordings into chunks at pauses: a frame detector scores the audio, the pauses
// between speech regions are scored against the chunk length, and each chunk ends in the middle
// of the best pause. Works while the recording still grows, and on a finished one.

#include "audio_toolkit/vad/vad.hpp"
#include "utils/result.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::audio_toolkit::chunking {

inline constexpr char kLogTarget[] = "korvid_app_lib::audio_toolkit::chunking";

inline constexpr std::size_t kPushCutSamples = 720000;   // 45 s
inline constexpr std::size_t kMaxChunkSamples = 640000;  // 40 s
inline constexpr std::size_t kPreferredTailSamples = 80000; // 5 s

struct SpeechRegion {
    std::size_t start;
    std::size_t end;
    bool operator==(SpeechRegion const&) const = default;
};

struct SilenceGap {
    std::size_t mid;
    double seconds;
    bool operator==(SilenceGap const&) const = default;
};

using Chunk = std::vector<float>;
using VadFactory = std::function<Result<std::unique_ptr<vad::FrameVad>>()>;

std::vector<SpeechRegion> speech_regions(std::vector<float> const& probabilities, std::size_t frame_size, std::size_t end);

// The speech regions of frame scores fed in recording order, found as the scores come: only the
// regions are kept, so that a long recording's scores are not held.
class SpeechRegionFinder {
public:
    explicit SpeechRegionFinder(std::size_t frame_size = 0)
        : m_frame_size(frame_size)
    {
    }
    void feed(std::span<float const> probabilities);
    // The regions up to `end` (the one still open there included), padded as `speech_regions` pads.
    std::vector<SpeechRegion> regions(std::size_t end) const;
    // Forgets the regions before the last ended one that starts at or before `position`. The regions
    // and pauses from there on come out as before; only the pause before the first one kept
    // differs, and it lies before `position`.
    void forget_before(std::size_t position);
    std::size_t frames() const { return m_frames; }

private:
    std::size_t m_frame_size;
    std::size_t m_frames { 0 };
    // The ended regions, unpadded, and the walk's state at the last frame fed.
    std::vector<SpeechRegion> m_ended;
    std::size_t m_start { 0 };
    std::size_t m_silence_start { 0 };
    bool m_in_speech { false };
    bool m_pending { false };
};

std::vector<SilenceGap> silence_gaps(std::vector<SpeechRegion> const& regions, std::size_t end);
std::vector<std::size_t> choose_cuts(std::vector<SilenceGap> const& gaps, std::size_t end, std::size_t start);

class LongFormChunker {
public:
    explicit LongFormChunker(VadFactory);

    // The chunks that can be decoded now (possibly none).
    std::vector<Chunk> push(std::span<float const> samples);
    std::vector<Chunk> push(std::vector<float>&& samples);
    // The remaining chunks; the last ends at `total`.
    std::vector<Chunk> finish();

    Result<std::size_t> update_probabilities(bool final);
    Chunk take_chunk(std::size_t cut);

    std::size_t total() const { return m_total; }
    std::size_t base() const { return m_base; }
    bool vad_failed() const { return m_vad_failed; }

private:
    std::vector<Chunk> cut_pushed();
    void fail(Error const&);
    void append(std::span<float const> samples);
    // Scores `count` whole frames of the held audio from the absolute sample `from` on.
    Result<void> score(std::size_t from, std::size_t count);

    // The held audio in the pieces it was pushed in: a pushed buffer is kept as it came, and a
    // piece is freed as soon as its last sample is handed out, so cutting never holds the audio
    // twice. The samples from `m_base` on start at `m_head` in the first piece.
    std::deque<std::vector<float>> m_pieces;
    std::size_t m_head { 0 };
    SpeechRegionFinder m_regions;
    VadFactory m_vad_factory;
    std::unique_ptr<vad::FrameVad> m_vad;
    std::size_t m_frame_size { 0 };
    std::size_t m_base { 0 };
    std::size_t m_total { 0 };
    bool m_vad_failed { false };
};

// Whether the character belongs to a script written without spaces between words (Han, kana,
// Bopomofo, Thai, Lao, Khmer, Myanmar) or is a CJK symbol or full-width form.
bool is_cjk_char(char32_t);

// Trimmed texts, blank ones dropped, joined by one space except next to an unspaced-script
// character.
std::string join_texts(std::vector<std::string> const& texts);

}
