/*
 * Turns float samples into 16-bit little-endian PCM behind a fixed 44-byte header. A file starts
 * with zero sizes, append() adds samples and counts them in m_samples, and flush() or finish()
 * writes both size fields again from that count. Writing the sizes leaves the file position inside
 * or just after the header, so it has to go back to the end before more is appended, which flush()
 * sees to. A successful finish() gives up the stream and is the last call on a writer.
 */
#include "audio_toolkit/audio/wav_writer.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "platform/system/system.hpp"
#include "utils/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace korvid::audio_toolkit::audio {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::audio_toolkit::audio::utils";
// Has to be even: append() fills a buffer of this size two bytes at a time and tests for full by
// equality.
constexpr std::size_t kWriteBuffer = 8192;

void put_u16(unsigned char* at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value & 0xff);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void put_u32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

std::string quoted(std::string const& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads errno, so it has to run before another call can change it.
Error os_error() { return Error(platform::system::error_text(errno)); }

// Fills in both size fields from the bytes counted; the first failure is returned.
Result<void> write_sizes(std::FILE* file, std::uint32_t data_bytes)
{
    unsigned char field[4];
    // 36 is the 44 header bytes less the 8 of the RIFF tag and this field. At kMaxWavSamples the
    // sum is 4294967258 + 36 = 4294967294, just inside 32 bits.
    put_u32(field, data_bytes + 36);
    if (std::fflush(file) != 0 || std::fseek(file, 4, SEEK_SET) != 0 || std::fwrite(field, 1, 4, file) != 4
        || std::fflush(file) != 0)
        return os_error();
    put_u32(field, data_bytes);
    if (std::fseek(file, 40, SEEK_SET) != 0 || std::fwrite(field, 1, 4, file) != 4 || std::fflush(file) != 0)
        return os_error();
    return {};
}

}

std::array<unsigned char, kWavHeaderBytes> wav_header(std::uint32_t data_bytes)
{
    std::array<unsigned char, kWavHeaderBytes> header {};
    std::memcpy(&header[0], "RIFF", 4);
    put_u32(&header[4], data_bytes + 36);
    std::memcpy(&header[8], "WAVE", 4);
    std::memcpy(&header[12], "fmt ", 4);
    put_u32(&header[16], 16);
    put_u16(&header[20], 1);
    put_u16(&header[22], 1);
    put_u32(&header[24], kSpeechSampleRate);
    put_u32(&header[28], kSpeechSampleRate * 2);
    put_u16(&header[32], 2);
    put_u16(&header[34], 16);
    std::memcpy(&header[36], "data", 4);
    put_u32(&header[40], data_bytes);
    return header;
}

Result<std::uint64_t> wav_header_sample_count(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Error::format("cannot open {}", path.string());
    std::array<unsigned char, kWavHeaderBytes> header {};
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size()))
        return Error("the header is incomplete");
    // The top byte is widened before its shift, because 128 or more shifted by 24 would not fit an
    // int.
    std::uint32_t const data_bytes = header[40] | (header[41] << 8) | (header[42] << 16) | (std::uint32_t(header[43]) << 24);
    return data_bytes / 2;
}

std::int16_t wav_sample(float x)
{
    // Clamping would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(x))
        return 0;
    // 0.5 gives 16383.5 and is stored as 16383. 1.0 gives 32767 and -1.0 gives -32767, so -32768
    // comes from inputs below -1 alone.
    float const y = std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(y);
}

Result<WavFileWriter> WavFileWriter::create(std::filesystem::path const& path)
{
    // A recording is its owner's alone.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return os_error();
    WavFileWriter writer;
    writer.m_path = path;
    writer.m_file.reset(::fdopen(fd, "wb"));
    if (!writer.m_file) {
        // Until fdopen succeeds the descriptor belongs to this function. The error is taken before
        // close(), which may change errno.
        auto error = os_error();
        ::close(fd);
        return error;
    }
    std::setvbuf(writer.m_file.get(), nullptr, _IOFBF, kWriteBuffer);
    // The sizes are filled in as the samples are written.
    auto const header = wav_header(0);
    if (std::fwrite(header.data(), 1, header.size(), writer.m_file.get()) != header.size())
        return os_error();
    return writer;
}

Result<void> WavFileWriter::append(std::span<float const> samples)
{
    if (samples.size() > kMaxWavSamples - m_samples)
        return Error::format("A recording of {} samples does not fit a WAV file (at most {} samples)",
            m_samples + samples.size(), kMaxWavSamples);
    unsigned char bytes[kWriteBuffer];
    std::size_t filled = 0;
    auto write_out = [&]() -> Result<void> {
        if (filled && std::fwrite(bytes, 1, filled, m_file.get()) != filled) {
            // The error is taken first, because writing the sizes may change errno. The header is
            // then set to the samples counted before this buffer.
            auto error = os_error();
            (void)write_sizes(m_file.get(), std::uint32_t(m_samples * 2));
            return error;
        }
        m_samples += filled / 2;
        filled = 0;
        return {};
    };
    for (float x : samples) {
        auto const value = static_cast<std::uint16_t>(wav_sample(x));
        bytes[filled++] = static_cast<unsigned char>(value & 0xff);
        bytes[filled++] = static_cast<unsigned char>(value >> 8);
        if (filled == sizeof bytes)
            TRY(write_out());
    }
    return write_out();
}

Result<void> WavFileWriter::flush()
{
    TRY(write_sizes(m_file.get(), std::uint32_t(m_samples * 2)));
    if (std::fseek(m_file.get(), 0, SEEK_END) != 0)
        return os_error();
    return {};
}

Result<void> WavFileWriter::finish()
{
    // A failed size update is tried once more with its result dropped, and the first error is
    // returned. The stream stays with m_file, whose destructor closes it.
    if (auto sizes = write_sizes(m_file.get(), std::uint32_t(m_samples * 2)); !sizes) {
        (void)write_sizes(m_file.get(), std::uint32_t(m_samples * 2));
        return sizes;
    }
    // release() comes first so that the destructor does not close the stream again, even when
    // fclose fails.
    if (std::fclose(m_file.release()) != 0)
        return os_error();
    log::debug(kLogTarget, "Saved WAV file: {}", quoted(m_path.string()));
    return {};
}

Result<void> save_wav_file(std::filesystem::path const& path, std::span<float const> samples)
{
    // append() makes the same test, but by then create() would have emptied an existing file.
    if (samples.size() > kMaxWavSamples)
        return Error::format("A recording of {} samples does not fit a WAV file (at most {} samples)", samples.size(),
            kMaxWavSamples);
    auto writer = TRY(WavFileWriter::create(path));
    TRY(writer.append(samples));
    return writer.finish();
}

}
