#pragma once

// WAV files of speech as the recogniser takes them: 16 kHz, one channel, 16-bit integers.

#include "utils/result.hpp"

#include <string>
#include <vector>

namespace korvid::audio_toolkit::audio {

inline constexpr int kSpeechSampleRate = 16000;

// The samples of a 16 kHz mono 16-bit PCM WAV file, each divided by 32767 (not 32768); no
// resampling or channel mixing. The error names the path as given: "cannot open {path}: ...",
// "expected 16 kHz mono 16-bit PCM WAV, got ..." or "failed to read {path}: ...".
Result<std::vector<float>> read_speech_wav(std::string const& path);

}
