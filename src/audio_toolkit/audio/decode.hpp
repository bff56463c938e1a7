#pragma once

// Imported audio and video files turned into the shared audio form: mono 32-bit float at 16 kHz.

#include "utils/cancel.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace korvid::audio_toolkit::audio {

// Reads the whole file and returns its first audio track as 16 kHz mono samples, exactly
// ceil(N * 16000 / r) long for N decoded frames at rate r. Only the listed containers and codecs
// are accepted. Malformed packets are skipped with a warning; every other failure is an error and
// nothing partial is returned. A cancelled token ends the decoding with an error.
Result<std::vector<float>> decode_audio_file(std::filesystem::path const& path, utils::CancelToken const& cancel = {});

// The same decoding a piece at a time, so that a long file is never held whole: open() probes the
// file and fails with the texts decode_audio_file gives for a file it refuses, and read() returns
// the next converted samples. Together the pieces are exactly what decode_audio_file returns.
class AudioFileDecoder {
public:
    static Result<AudioFileDecoder> open(std::filesystem::path const& path, utils::CancelToken const& cancel = {});
    AudioFileDecoder(AudioFileDecoder&&) noexcept;
    AudioFileDecoder& operator=(AudioFileDecoder&&) noexcept;
    ~AudioFileDecoder();

    // Replaces `out` with the next samples, at least `count` of them unless the file ends first
    // (at most `count` plus one decoded packet's worth), keeping its memory; empty at the end. A
    // cancelled token ends a read with an error within one packet.
    Result<void> read_into(std::size_t count, std::vector<float>& out);
    bool finished() const;
    // How far through the file the reading is, from 0 to 1 (by its bytes).
    double progress() const;

private:
    struct State;
    explicit AudioFileDecoder(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

// The length of the converted signal for `input_frames` frames at `input_rate`.
std::uint64_t resampled_length(std::uint64_t input_frames, std::uint32_t input_rate);

}
