#include "audio_toolkit/audio/wav_reader.hpp"

#include <sndfile.h>

#include <algorithm>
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

}

Result<std::vector<float>> read_speech_wav(std::string const& path)
{
    SF_INFO info {};
    SndFile header { sf_open(path.c_str(), SFM_READ, &info) };
    if (!header.file)
        return Error::format("cannot open {}: {}", path, sf_strerror(nullptr));
    auto const major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
        return Error::format("cannot open {}: {}", path, "not a WAV file");
    auto const format = sample_format(info.format);
    if (info.samplerate != kSpeechSampleRate || info.channels != 1 || format.bits != 16
        || std::string_view(format.kind) != "Int")
        return Error::format("expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}", info.samplerate,
            info.channels, format.bits, format.kind);

    SF_INFO again {};
    SndFile body { sf_open(path.c_str(), SFM_READ, &again) };
    if (!body.file)
        return Error::format("failed to read {}: {}", path, sf_strerror(nullptr));
    std::vector<short> raw(std::size_t(std::max<sf_count_t>(again.frames, 0)));
    auto const read = sf_read_short(body.file, raw.data(), sf_count_t(raw.size()));
    if (read != sf_count_t(raw.size()))
        return Error::format("failed to read {}: {}", path, sf_strerror(body.file));
    std::vector<float> samples(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        samples[i] = float(raw[i] / 32767.0);
    return samples;
}

}
