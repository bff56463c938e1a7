#pragma once

// The one sample rate of speech in the product: the microphone is opened at it, imported files
// are decoded to it, recordings are stored at it, and the speech engines take it. Every sample
// count past capture and decoding is a count at this rate.

#include <cstdint>

namespace korvid::audio_toolkit::audio {

inline constexpr std::uint32_t kSpeechSampleRate = 16000;

}
