#pragma once

// The recordings folder's WAV files: 16 kHz mono 16-bit PCM with a plain 44-byte header.

#include "utils/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>

namespace korvid::audio_toolkit::audio {

// Both size fields are 32-bit: data size + 36 must stay below 2^32.
inline constexpr std::size_t kMaxWavSamples = 2147483629;

inline constexpr std::size_t kWavHeaderBytes = 44;

// The header of a 16 kHz mono 16-bit PCM file whose samples take `data_bytes`.
std::array<unsigned char, kWavHeaderBytes> wav_header(std::uint32_t data_bytes);

// The number of samples a written file's header announces (its data size / 2).
Result<std::uint64_t> wav_header_sample_count(std::filesystem::path const& path);

// One float as stored: x * 32767 in single precision, clamped to -32768..32767, truncated; NaN is 0.
std::int16_t wav_sample(float x);

// Creates (or replaces) `path` and writes the samples. The error is the operating system's text of
// the failed file operation; a recording longer than kMaxWavSamples is refused before the file is
// touched, so a header never carries wrapped sizes.
Result<void> save_wav_file(std::filesystem::path const& path, std::span<float const> samples);

// The same file written a piece at a time, so that a long recording never has to be held whole.
// Errors are those of save_wav_file; a recording that would pass kMaxWavSamples is refused before
// anything of the piece is written.
class WavFileWriter {
public:
    static Result<WavFileWriter> create(std::filesystem::path const& path);
    WavFileWriter(WavFileWriter&&) noexcept = default;
    WavFileWriter& operator=(WavFileWriter&&) noexcept = default;
    ~WavFileWriter() = default;

    Result<void> append(std::span<float const> samples);
    // Writes out what is buffered and brings the header's sizes up to date, so that a reader
    // sees every sample appended so far.
    Result<void> flush();
    // Flushes and closes the file.
    Result<void> finish();
    std::size_t samples() const { return m_samples; }

private:
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    WavFileWriter() = default;
    std::filesystem::path m_path;
    std::unique_ptr<std::FILE, Close> m_file;
    std::size_t m_samples { 0 };
};

}
