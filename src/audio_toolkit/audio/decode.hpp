#pragma once

// Imported audio and video files turned into the shared audio form: mono 32-bit float at 16 kHz.

#include "utils/cancel.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace korvid::audio_toolkit::audio {

// Reads the whole file and returns its first audio track as 16 kHz mono samples, exactly
// ceil(N * 16000 / r) long for N decoded frames at rate r. Only the listed containers and codecs
// are accepted. Malformed packets are skipped with a warning; every other failure is an error and
// nothing partial is returned. A cancelled token ends the decoding with an error.
Result<std::vector<float>> decode_audio_file(std::filesystem::path const& path, utils::CancelToken const& cancel = {});

// The length of the converted signal for `input_frames` frames at `input_rate`.
std::uint64_t resampled_length(std::uint64_t input_frames, std::uint32_t input_rate);

}
