#pragma once

// The audio of an open stream while no recording runs, kept for a few seconds: a recording
// that begins later than the moment it was asked for (the press of a shortcut, followed by a
// slow start) begins with the audio since that moment instead of losing its first syllable.

#include "vesko-recorder/capture/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace vesko::recorder {

// How far back a recording can reach.
inline constexpr Duration kMaxPreRoll = std::chrono::seconds(3);

class PreRoll {
public:
    // `capacity` whole frames of `channels` interleaved samples.
    PreRoll(std::size_t capacity_frames, std::size_t channels);

    // Samples (whole frames) read from the stream at `read_at`.
    void keep(float const* samples, std::size_t length, Instant read_at);
    // The kept samples of every read at or after `since`, oldest first; empties the store.
    std::vector<float> take_since(Instant since);
    void clear();

private:
    struct Read {
        std::uint64_t end; // total samples kept once this read was in
        Instant at;
    };
    std::size_t m_channels;
    std::size_t m_capacity; // samples
    std::vector<float> m_ring;
    std::uint64_t m_total { 0 };
    std::deque<Read> m_reads;
};

}
