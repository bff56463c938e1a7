/*
 * Opens speech WAV files through libsndfile and turns their 16-bit samples into floats. open()
 * checks the container, rate, channels and sample type once, so the reading code can take the data
 * as mono shorts. read() and the whole-file function both end in read_into(), which works in
 * blocks through m_block and moves m_position along with libsndfile's own position. seek() moves
 * the same two, and they must stay equal, because the number of samples left is computed from
 * m_position.
 */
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

// Goes by the subtype bits alone. A subtype not listed gives 0 bits, which open() refuses and
// shows as 0-bit in its error.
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

// Blocks small enough to stay in the cache between reading and converting.
constexpr std::size_t kBlockSamples = 16384;

}

void SpeechWavReader::Close::operator()(sf_private_tag* file) const
{
    sf_close(file);
}

SpeechWavReader::SpeechWavReader(SpeechWavReader&&) noexcept = default;
SpeechWavReader& SpeechWavReader::operator=(SpeechWavReader&&) noexcept = default;
SpeechWavReader::~SpeechWavReader() = default;

Result<SpeechWavReader> SpeechWavReader::open(std::string const& path)
{
    SF_INFO info {};
    SpeechWavReader reader;
    reader.m_file.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (!reader.m_file)
        return Error::format("cannot open {}: {}", path, sf_strerror(nullptr));
    auto const major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
        return Error::format("cannot open {}: {}", path, "not a WAV file");
    auto const format = sample_format(info.format);
    if (info.samplerate != int(kSpeechSampleRate) || info.channels != 1 || format.bits != 16
        || std::string_view(format.kind) != "Int")
        return Error::format("expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}", info.samplerate,
            info.channels, format.bits, format.kind);
    reader.m_path = path;
    reader.m_size = std::size_t(std::max<sf_count_t>(info.frames, 0));
    return reader;
}

Result<std::vector<float>> SpeechWavReader::read(std::size_t count)
{
    std::vector<float> samples;
    TRY(read_into(count, samples));
    return samples;
}

Result<void> SpeechWavReader::read_into(std::size_t count, std::vector<float>& samples)
{
    // m_position is at most m_size, so the subtraction cannot wrap. At the end of the file count
    // becomes 0 and the loop is not entered.
    count = std::min(count, m_size - m_position);
    samples.resize(count);
    if (m_block.empty() && count > 0)
        m_block.resize(std::min(kBlockSamples, m_size));
    for (std::size_t at = 0; at < count;) {
        auto const want = std::min(m_block.size(), count - at);
        auto const read = sf_read_short(m_file.get(), m_block.data(), sf_count_t(want));
        // A short read is an error, since count was already cut to the frames libsndfile reported.
        // m_position then counts the full blocks alone, and the samples from this block on are not
        // filled in.
        if (read != sf_count_t(want))
            return Error::format("failed to read {}: {}", m_path, sf_strerror(m_file.get()));
        float* out = samples.data() + at;
        short const* raw = m_block.data();
        // A float division gives the same value as dividing in double and rounding once more:
        // the quotient of two floats is never a double-rounding case. Groups of eight of a fixed
        // size let the compiler pack them into vector instructions.
        constexpr std::size_t kGroup = 8;
        std::size_t i = 0;
        for (; i + kGroup <= want; i += kGroup)
            for (std::size_t j = 0; j < kGroup; ++j)
                out[i + j] = float(raw[i + j]) / 32767.0f;
        // Takes what is left after the groups: a block of 16384 leaves none, 100 samples leave 4
        // after twelve groups. The lowest short, -32768, comes out slightly below -1.
        for (; i < want; ++i)
            out[i] = float(raw[i]) / 32767.0f;
        at += want;
        m_position += want;
    }
    return {};
}

Result<void> SpeechWavReader::seek(std::size_t sample)
{
    // The bound is tested first, so sf_seek gets no index past the end. On failure m_position
    // keeps its old value.
    if (sample > m_size || sf_seek(m_file.get(), sf_count_t(sample), SEEK_SET) != sf_count_t(sample))
        return Error::format("failed to read {}: cannot seek to sample {}", m_path, sample);
    m_position = sample;
    return {};
}

Result<std::vector<float>> read_speech_wav(std::string const& path)
{
    auto reader = TRY(SpeechWavReader::open(path));
    return reader.read(reader.size());
}

}
