#pragma once

// The delivery side's working set: the sample-rate converter (only when the device rate differs
// from the delivery rate), its input block, its output buffer and the chunk accumulator.

#include "vesko-recorder/capture/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct soxr;

namespace vesko::recorder {

// A fixed-block converter: every run consumes exactly block_frames() input frames (a partial
// block padded with silence) and returns a variable number of output frames, at most
// max_output_frames(). Its output is aligned with its input, so it reports a delay of 0 frames.
class Resampler {
public:
    static Expected<std::unique_ptr<Resampler>, std::string> create(
        std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels);
    ~Resampler();

    std::size_t block_frames() const { return m_block_frames; }
    std::size_t max_output_frames() const { return m_max_output_frames; }
    std::size_t output_delay() const { return 0; }

    // `input` holds block_frames() x channels samples; returns the frames written to `output`.
    Expected<std::size_t, std::string> process(float const* input, float* output);
    // Back to the initial state: history cleared.
    void reset();

private:
    Resampler() = default;
    ::soxr* m_soxr { nullptr };
    // Nothing converted since creation or the last reset. libsoxr's clear builds its filters
    // anew, some 0.1 ms (as long as a tenth of a second of audio takes to convert), and every
    // recording's start resets, the first one right after creation.
    bool m_fresh { true };
    std::size_t m_channels { 1 };
    std::size_t m_block_frames { 0 };
    std::size_t m_max_output_frames { 0 };
};

// The smallest multiple of input_rate / gcd(input_rate, output_rate) that reaches 1024 frames,
// so that every block converts to a whole number of output frames.
std::size_t resampler_block_frames(std::uint32_t input_rate, std::uint32_t output_rate);

inline constexpr std::size_t kNominalBlockFrames = 1024;

class CapturePipeline {
public:
    CapturePipeline(std::unique_ptr<Resampler> resampler, std::size_t channels, std::uint64_t frames_per_chunk,
        std::uint32_t input_rate, std::uint32_t output_rate);

    bool has_resampler() const { return m_resampler != nullptr; }
    Resampler* resampler() { return m_resampler.get(); }
    std::size_t channels() const { return m_channels; }
    std::size_t block_frames() const { return m_block_frames; }
    std::uint64_t frames_per_chunk() const { return m_frames_per_chunk; }
    std::uint32_t input_rate() const { return m_input_rate; }
    std::uint32_t output_rate() const { return m_output_rate; }

    std::vector<float>& input_block() { return m_input_block; }
    std::vector<float>& output() { return m_output; }
    std::vector<float>& chunk() { return m_chunk; }

    // Converts the staged input block (completed with zeros) and empties it; returns the frames
    // now at the front of output().
    Expected<std::size_t, std::string> process_block();
    // Converts one whole block read in place (block_frames() x channels samples), with nothing
    // staged; returns the frames now at the front of output().
    Expected<std::size_t, std::string> process_block(float const* input);
    // Empties the buffers, zeroes the counters and clears the converter's history.
    void reset();

    std::uint64_t fed_frames { 0 };
    std::uint64_t produced_frames { 0 };

private:
    std::unique_ptr<Resampler> m_resampler;
    std::size_t m_channels;
    std::size_t m_block_frames;
    std::uint64_t m_frames_per_chunk;
    std::uint32_t m_input_rate;
    std::uint32_t m_output_rate;
    std::vector<float> m_input_block;
    std::vector<float> m_output;
    std::vector<float> m_chunk;
};

}
