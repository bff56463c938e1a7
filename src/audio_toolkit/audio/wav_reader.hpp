#pragma once

// WAV files of speech as the recogniser takes them: 16 kHz, one channel, 16-bit integers.

#include "audio_toolkit/audio/speech_rate.hpp"
#include "utils/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;

namespace korvid::audio_toolkit::audio {

// The samples of a 16 kHz mono 16-bit PCM WAV file, each divided by 32767 (not 32768); no
// resampling or channel mixing. The error names the path as given: "cannot open {path}: ...",
// "expected 16 kHz mono 16-bit PCM WAV, got ..." or "failed to read {path}: ...".
Result<std::vector<float>> read_speech_wav(std::string const& path);

// The same file read a window at a time, so that a long recording is never held whole. Values
// and errors are those of read_speech_wav.
class SpeechWavReader {
public:
    static Result<SpeechWavReader> open(std::string const& path);

    SpeechWavReader(SpeechWavReader&&) noexcept;
    SpeechWavReader& operator=(SpeechWavReader&&) noexcept;
    ~SpeechWavReader();

    // Samples in the file, and the index of the next one to read.
    std::size_t size() const { return m_size; }
    std::size_t position() const { return m_position; }

    // The next `count` samples, fewer only at the end of the file.
    Result<std::vector<float>> read(std::size_t count);
    // The same into `out`, replacing what it held and keeping its memory.
    Result<void> read_into(std::size_t count, std::vector<float>& out);
    // Continues reading at `sample` (at most `size()`).
    Result<void> seek(std::size_t sample);

private:
    SpeechWavReader() = default;

    std::string m_path;
    struct Close {
        void operator()(sf_private_tag*) const;
    };
    std::unique_ptr<sf_private_tag, Close> m_file;
    std::size_t m_size { 0 };
    std::size_t m_position { 0 };
    std::vector<short> m_block;
};

}
