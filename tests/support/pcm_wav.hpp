#pragma once

// A 16-bit PCM WAV file of any rate and channel count, its frames given interleaved; the declared
// data size may lie about what follows.

#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvid::testing {

inline void write_pcm_wav(std::filesystem::path const& path, int rate, int channels, std::vector<std::int16_t> const& data,
    std::uint32_t declared_bytes = 0)
{
    auto u32 = [](std::uint32_t v) {
        return std::string { char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24) };
    };
    auto u16 = [](std::uint16_t v) { return std::string { char(v & 0xff), char(v >> 8) }; };
    std::uint32_t const bytes = declared_bytes ? declared_bytes : std::uint32_t(data.size() * 2);
    std::string file = "RIFF" + u32(bytes + 36) + "WAVEfmt " + u32(16) + u16(1) + u16(std::uint16_t(channels))
        + u32(std::uint32_t(rate)) + u32(std::uint32_t(rate * channels * 2)) + u16(std::uint16_t(channels * 2))
        + u16(16) + "data" + u32(bytes);
    for (auto s : data)
        file += u16(static_cast<std::uint16_t>(s));
    write_file(path, file);
}

}
