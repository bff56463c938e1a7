#include "audio_toolkit/audio/wav_reader.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace korvid::audio_toolkit::audio {

namespace {

struct SampleFormat {
    int bits;
    char const* kind;
};

SampleFormat sample_format(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return { 8, "Int" };
    case SF_FORMAT_PCM_16: return { 16, "Int" };
    case SF_FORMAT_PCM_24: return { 24, "Int" };
    case SF_FORMAT_PCM_32: return { 32, "Int" };
    case SF_FORMAT_FLOAT: return { 32, "Float" };
    case SF_FORMAT_DOUBLE: return { 64, "Float" };
    default: return { 0, "Int" };
    }
}

struct SndFile {
    SNDFILE* file { nullptr };
    ~SndFile()
    {
        if (file)
            sf_close(file);
    }
};

// Blocks small enough to stay in the cache between reading and converting.
constexpr std::size_t kBlockSamples = 16384;

}

Result<std::vector<float>> read_speech_wav(std::string const& path)
{
    SF_INFO info {};
    SndFile wav { sf_open(path.c_str(), SFM_READ, &info) };
    if (!wav.file)
        return Error::format("cannot open {}: {}", path, sf_strerror(nullptr));
    auto const major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
        return Error::format("cannot open {}: {}", path, "not a WAV file");
    auto const format = sample_format(info.format);
    if (info.samplerate != kSpeechSampleRate || info.channels != 1 || format.bits != 16
        || std::string_view(format.kind) != "Int")
        return Error::format("expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}", info.samplerate,
            info.channels, format.bits, format.kind);

    auto const frames = std::size_t(std::max<sf_count_t>(info.frames, 0));
    std::vector<float> samples;
    samples.reserve(frames);
    std::array<short, kBlockSamples> raw;
    while (samples.size() < frames) {
        auto const want = std::min(kBlockSamples, frames - samples.size());
        auto const read = sf_read_short(wav.file, raw.data(), sf_count_t(want));
        if (read != sf_count_t(want))
            return Error::format("failed to read {}: {}", path, sf_strerror(wav.file));
        auto const at = samples.size();
        samples.resize(at + want);
        float* out = samples.data() + at;
        // A float division gives the same value as dividing in double and rounding once more:
        // the quotient of two floats is never a double-rounding case. Groups of eight of a fixed
        // size let the compiler pack them into vector instructions.
        constexpr std::size_t kGroup = 8;
        std::size_t i = 0;
        for (; i + kGroup <= want; i += kGroup)
            for (std::size_t j = 0; j < kGroup; ++j)
                out[i + j] = float(raw[i + j]) / 32767.0f;
        for (; i < want; ++i)
            out[i] = float(raw[i]) / 32767.0f;
    }
    return samples;
}

}
