#include "audio_toolkit/audio/decode.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "utils/logging.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>

namespace korvid::audio_toolkit::audio {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::audio_toolkit::audio::decode";
// A decoded frame that ends a piece may carry it past its size by up to this many samples (4 s):
// frames are far shorter in the formats met, and a longer one only grows the buffer.
constexpr std::size_t kReadOvershootSamples = 1 << 16;
constexpr std::size_t kBlockFrames = 1024;
// The rates recordings are made at, from old telephone and game audio to studio masters. A
// header outside them is a crafted or broken file: at 1 Hz a few kilobytes expand to gigabytes
// of output, and at hundreds of megahertz the converter's filter set-up alone takes seconds.
constexpr std::uint32_t kLowestRate = 4000;
constexpr std::uint32_t kHighestRate = 768000;

std::optional<Error> refused_rate(std::int64_t rate)
{
    if (rate >= kLowestRate && rate <= kHighestRate)
        return std::nullopt;
    return Error::format("The file's sample rate of {} Hz is not one that recordings use ({} to {} Hz)", rate,
        kLowestRate, kHighestRate);
}

constexpr char kCancelledText[] = "Decoding was cancelled";
// The samples gathered per piece when the whole file is decoded at once (a minute).
constexpr std::size_t kPieceSamples = 960000;

// Container readers asked for: AAC (ADTS), FLAC, ISO media, MPEG audio, AIFF, WAVE, Ogg, Matroska/WebM.
constexpr char kContainers[] = "aac,flac,mov,mp4,m4a,3gp,3g2,mj2,mp3,aiff,wav,ogg,matroska,webm";

// The codecs that decode; anything else in an accepted container is refused.
bool codec_allowed(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
        return true;
    default:
        return false;
    }
}

// FFmpeg's libraries are loaded when the first file is decoded, not with the program: they pull
// in well over a hundred libraries (codecs, network and video ones among them), whose loading and
// binding took a headless run of a WAV file some 40 ms before it read a sample.
#define KORVID_FFMPEG_FUNCTIONS(X) \
    X(av_dict_free) \
    X(av_dict_set) \
    X(av_frame_alloc) \
    X(av_frame_free) \
    X(av_frame_unref) \
    X(av_get_packed_sample_fmt) \
    X(av_log_format_line2) \
    X(av_log_set_callback) \
    X(av_packet_alloc) \
    X(av_packet_free) \
    X(av_packet_unref) \
    X(av_read_frame) \
    X(av_sample_fmt_is_planar) \
    X(av_strerror) \
    X(avcodec_alloc_context3) \
    X(avcodec_find_decoder) \
    X(avcodec_find_decoder_by_name) \
    X(avcodec_free_context) \
    X(avcodec_get_name) \
    X(avcodec_open2) \
    X(avcodec_parameters_to_context) \
    X(avcodec_receive_frame) \
    X(avcodec_send_packet) \
    X(avformat_alloc_context) \
    X(avformat_close_input) \
    X(avformat_find_stream_info) \
    X(avformat_open_input) \
    X(avio_feof) \
    X(avio_size) \
    X(avio_seek) \
    X(swr_alloc_set_opts2) \
    X(swr_convert) \
    X(swr_free) \
    X(swr_get_out_samples) \
    X(swr_init) \

struct Ffmpeg {
#define KORVID_FFMPEG_MEMBER(name) decltype(&::name) name { nullptr };
    KORVID_FFMPEG_FUNCTIONS(KORVID_FFMPEG_MEMBER)
#undef KORVID_FFMPEG_MEMBER
};

Ffmpeg g_ffmpeg;

Ffmpeg const& ff() { return g_ffmpeg; }

std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's own messages go to the application log, not to standard error.
void forward_av_log(void* context, int level, char const* format, va_list arguments)
{
    if (level > AV_LOG_WARNING)
        return;
    char line[1024];
    int print_prefix = 1;
    ff().av_log_format_line2(context, level, format, arguments, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!text.empty())
        log::debug(kLogTarget, "ffmpeg: {}", text);
}

// The libraries by the major versions the headers were built against; a missing one or a missing
// function is an error of every decoding, with the loader's text.
Result<void> load_ffmpeg()
{
    static Result<void> const loaded = []() -> Result<void> {
        std::string const names[] = { "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
            "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
            "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
            "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR) };
        std::vector<void*> handles;
        for (auto const& name : names) {
            void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle)
                return Error::format("Audio decoding is not available: {}", ::dlerror());
            handles.push_back(handle);
        }
        auto find = [&](char const* name) -> void* {
            for (void* handle : handles) {
                if (void* symbol = ::dlsym(handle, name))
                    return symbol;
            }
            return nullptr;
        };
        Ffmpeg table;
#define KORVID_FFMPEG_FIND(name)                                                                    \
    table.name = reinterpret_cast<decltype(table.name)>(find(#name));                              \
    if (!table.name)                                                                               \
        return Error::format("Audio decoding is not available: FFmpeg has no {}", #name);
        KORVID_FFMPEG_FUNCTIONS(KORVID_FFMPEG_FIND)
#undef KORVID_FFMPEG_FIND
        g_ffmpeg = table;
        g_ffmpeg.av_log_set_callback(forward_av_log);
        return {};
    }();
    return loaded;
}

struct FormatCloser {
    void operator()(AVFormatContext* context) const { ff().avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { ff().avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { ff().av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { ff().av_frame_free(&frame); }
};
struct SwrFree {
    void operator()(SwrContext* context) const { ff().swr_free(&context); }
};

// Segment sizes of the rate conversion: F_in input frames give F_out output frames.
struct Segments {
    std::uint64_t in;
    std::uint64_t out;
};

Segments segments_for(std::uint32_t rate)
{
    std::uint64_t const g = std::gcd<std::uint64_t>(rate, kSpeechSampleRate);
    std::uint64_t const m = rate / g;
    std::uint64_t const k = std::max<std::uint64_t>(1, (256 + m - 1) / m);
    return { k * m, k * kSpeechSampleRate / g };
}

// Decoded samples as float: signed n-bit integers scaled by 2^-(n-1), unsigned 8-bit as
// x / 128 - 1, floats unchanged, doubles narrowed.
struct FromU8 {
    using Sample = std::uint8_t;
    static float convert(Sample x) { return float(x) / 128.0f - 1.0f; }
};
struct FromS16 {
    using Sample = std::int16_t;
    static float convert(Sample x) { return float(x) / 32768.0f; }
};
struct FromS32 {
    using Sample = std::int32_t;
    static float convert(Sample x) { return float(x) / 2147483648.0f; }
};
struct FromS64 {
    using Sample = std::int64_t;
    static float convert(Sample x) { return float(x) / 9223372036854775808.0f; }
};
struct FromFlt {
    using Sample = float;
    static float convert(Sample x) { return x; }
};
struct FromDbl {
    using Sample = double;
    static float convert(Sample x) { return float(x); }
};

// Mixes `frames` frames of `channels` channels into `mono`: the samples added in channel order
// from -0, the sum divided by the channel count. The format is settled once per decoded buffer,
// and the loops run channel by channel so that they vectorise; each output sample still sees its
// channels in order.
template<typename From>
void mix_down(AVFrame const& frame, bool planar, int channels, std::size_t frames, float* mono)
{
    using Sample = typename From::Sample;
    auto plane = [&](int index) { return reinterpret_cast<Sample const*>(frame.extended_data[index]); };
    if (channels == 1) {
        // -0 + x is x and x / 1 is x, so one channel is converted only.
        Sample const* in = plane(0);
        for (std::size_t i = 0; i < frames; ++i)
            mono[i] = From::convert(in[i]);
        return;
    }
    std::fill(mono, mono + frames, -0.0f);
    for (int c = 0; c < channels; ++c) {
        Sample const* in = planar ? plane(c) : plane(0) + c;
        std::size_t const stride = planar ? 1 : std::size_t(channels);
        if (stride == 1) {
            for (std::size_t i = 0; i < frames; ++i)
                mono[i] += From::convert(in[i]);
        } else {
            for (std::size_t i = 0; i < frames; ++i)
                mono[i] += From::convert(in[i * stride]);
        }
    }
    float const count = float(channels);
    for (std::size_t i = 0; i < frames; ++i)
        mono[i] /= count;
}

void mix_down(AVFrame const& frame, int channels, float* mono)
{
    auto const format = static_cast<AVSampleFormat>(frame.format);
    bool const planar = ff().av_sample_fmt_is_planar(format);
    auto const frames = std::size_t(std::max(frame.nb_samples, 0));
    switch (ff().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return mix_down<FromU8>(frame, planar, channels, frames, mono);
    case AV_SAMPLE_FMT_S16: return mix_down<FromS16>(frame, planar, channels, frames, mono);
    case AV_SAMPLE_FMT_S32: return mix_down<FromS32>(frame, planar, channels, frames, mono);
    case AV_SAMPLE_FMT_S64: return mix_down<FromS64>(frame, planar, channels, frames, mono);
    case AV_SAMPLE_FMT_FLT: return mix_down<FromFlt>(frame, planar, channels, frames, mono);
    case AV_SAMPLE_FMT_DBL: return mix_down<FromDbl>(frame, planar, channels, frames, mono);
    default: std::fill(mono, mono + frames, 0.0f);
    }
}

class Decoding {
public:
    Decoding(std::filesystem::path const& path, utils::CancelToken const& cancel)
        : m_path(path)
        , m_cancel(cancel)
    {
    }

    // Mixes one decoded frame to mono and converts it.
    Result<void> take(AVFrame const& frame)
    {
        auto const rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
        if (!m_started) {
            if (rate == 0)
                return Error::format("Failed to set up resampling from 0 Hz: Input and output sample rates must "
                                     "both be > 0. Provided input: 0, provided output: {}",
                    kSpeechSampleRate);
            if (auto refused = refused_rate(rate))
                return std::move(*refused);
            TRY(start(rate));
        } else if (rate != m_rate) {
            return Error("The file's sample rate changes partway through");
        }
        int const channels = std::max(frame.ch_layout.nb_channels, 1);
        auto const frames = std::size_t(std::max(frame.nb_samples, 0));
        m_input_frames += frames;
        if (!m_swr) {
            // Mixed straight into the output.
            auto const before = m_output->size();
            m_output->resize(before + frames);
            mix_down(frame, channels, m_output->data() + before);
            return {};
        }
        m_mono.resize(frames);
        mix_down(frame, channels, m_mono.data());
        return convert(m_mono.data(), int(frames));
    }

    bool started() const { return m_started; }

    // Where converted samples go: appended to `out`, of which `emitted` were handed out before.
    void output_to(std::vector<float>& out) { m_output = &out; }
    void count_emitted(std::size_t samples) { m_emitted += samples; }

    // The converter's tail, so that the whole output has its exact length.
    Result<void> finish()
    {
        log::debug(kLogTarget, "Decoded {:.1f}s of audio at {} Hz from {}", double(m_input_frames) / m_rate, m_rate,
            m_path.string());
        if (!m_swr)
            return {};
        std::uint64_t const expected = resampled_length(m_input_frames, m_rate);
        auto produced = [&] { return std::uint64_t(m_emitted) + m_output->size(); };
        // Flush the converter's tail with zeros until the expected length is reached.
        std::vector<float> const zeros(kBlockFrames, 0.0f);
        TRY(convert(nullptr, 0));
        while (produced() < expected) {
            auto const before = produced();
            TRY(convert(zeros.data(), int(zeros.size())));
            if (produced() == before)
                break;
        }
        if (produced() > expected)
            m_output->resize(std::size_t(expected - std::min<std::uint64_t>(expected, m_emitted)));
        else
            m_output->resize(m_output->size() + std::size_t(expected - produced()), 0.0f);
        return {};
    }

private:
    Result<void> start(std::uint32_t rate)
    {
        m_started = true;
        m_rate = rate;
        if (rate == kSpeechSampleRate)
            return {};
        SwrContext* raw = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        int status = ff().swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, int(kSpeechSampleRate), &mono, AV_SAMPLE_FMT_FLT,
            int(rate), 0, nullptr);
        m_swr.reset(raw);
        if (status >= 0)
            status = ff().swr_init(m_swr.get());
        if (status < 0)
            return Error::format("Failed to set up resampling from {} Hz: {}", rate, av_text(status));
        return {};
    }

    // Runs input through the converter in blocks of 1024 frames; null input drains it.
    Result<void> convert(float const* input, int frames)
    {
        int offset = 0;
        do {
            if (m_cancel.is_cancelled())
                return Error(kCancelledText);
            int const block = std::min(frames - offset, int(kBlockFrames));
            auto const* in = input ? reinterpret_cast<std::uint8_t const*>(input + offset) : nullptr;
            // The converter writes straight into the output, into room for its largest output.
            int const room = std::max(ff().swr_get_out_samples(m_swr.get(), block), 1);
            auto const before = m_output->size();
            m_output->resize(before + std::size_t(room));
            auto* out = reinterpret_cast<std::uint8_t*>(m_output->data() + before);
            int const made = ff().swr_convert(m_swr.get(), &out, room, input ? &in : nullptr, block);
            m_output->resize(before + std::size_t(std::max(made, 0)));
            if (made < 0)
                return Error::format("Failed to resample: {}", av_text(made));
            offset += block;
        } while (offset < frames);
        return {};
    }

    std::filesystem::path m_path;
    utils::CancelToken m_cancel;
    bool m_started { false };
    std::uint32_t m_rate { 0 };
    std::uint64_t m_input_frames { 0 };
    std::uint64_t m_emitted { 0 };
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    std::vector<float> m_mono;
    std::vector<float>* m_output { nullptr };
};

}

std::uint64_t resampled_length(std::uint64_t input_frames, std::uint32_t input_rate)
{
    if (input_rate == kSpeechSampleRate || input_rate == 0)
        return input_frames;
    auto const [in, out] = segments_for(input_rate);
    double const ratio = double(out) / double(in);
    double const expected = std::ceil(double(input_frames) * ratio);
    if (!(expected > 0))
        return 0;
    if (expected >= 18446744073709551615.0)
        return UINT64_MAX;
    return std::uint64_t(expected);
}

struct AudioFileDecoder::State {
    State(std::filesystem::path const& path, utils::CancelToken const& cancel)
        : cancel(cancel)
        , decoding(path, cancel)
    {
    }

    utils::CancelToken cancel;
    platform::process::Fd probe;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> decoder;
    AVStream* stream { nullptr };
    std::unique_ptr<AVPacket, PacketFree> packet;
    std::unique_ptr<AVFrame, FrameFree> frame;
    Decoding decoding;
    std::int64_t file_bytes { 0 };
    std::int64_t read_bytes { 0 };
    bool input_done { false };
    bool finished { false };

    // Hands the decoder's frames to the conversion.
    Result<void> drain()
    {
        while (true) {
            int const received = ff().avcodec_receive_frame(decoder.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return {};
            if (received == AVERROR_INVALIDDATA) {
                log::warn(kLogTarget, "Skipping an undecodable packet: {}", av_text(received));
                continue;
            }
            if (received < 0)
                return Error::format("Failed to decode the file: {}", av_text(received));
            auto taken = decoding.take(*frame);
            ff().av_frame_unref(frame.get());
            TRY(taken);
        }
    }

    // One packet of the chosen track into the output; at the end of the input, the decoder's and
    // the converter's tails.
    Result<void> step()
    {
        if (cancel.is_cancelled())
            return Error(kCancelledText);
        if (!input_done) {
            int const read = ff().av_read_frame(format.get(), packet.get());
            if (read == AVERROR_EXIT || cancel.is_cancelled())
                return Error(kCancelledText);
            if (read < 0 && read != AVERROR_EOF && read != AVERROR(EIO) && !ff().avio_feof(format->pb))
                return Error::format("Failed to read the file: {}", av_text(read));
            if (read >= 0) {
                if (format->pb)
                    read_bytes = std::max(read_bytes, ff().avio_seek(format->pb, 0, SEEK_CUR));
                if (packet->stream_index != stream->index) {
                    ff().av_packet_unref(packet.get());
                    return {};
                }
                int const sent = ff().avcodec_send_packet(decoder.get(), packet.get());
                ff().av_packet_unref(packet.get());
                if (sent == AVERROR_INVALIDDATA)
                    log::warn(kLogTarget, "Skipping an undecodable packet: {}", av_text(sent));
                else if (sent < 0 && sent != AVERROR(EAGAIN))
                    return Error::format("Failed to decode the file: {}", av_text(sent));
                return drain();
            }
            // The end, or a file cut short, which ends the stream like its end would.
            input_done = true;
            read_bytes = file_bytes;
            if (ff().avcodec_send_packet(decoder.get(), nullptr) >= 0)
                TRY(drain());
        }
        if (!decoding.started())
            return Error("The file has no audio");
        TRY(decoding.finish());
        finished = true;
        return {};
    }
};

AudioFileDecoder::AudioFileDecoder(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
AudioFileDecoder::AudioFileDecoder(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder& AudioFileDecoder::operator=(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder::~AudioFileDecoder() = default;

Result<AudioFileDecoder> AudioFileDecoder::open(std::filesystem::path const& path, utils::CancelToken const& cancel)
{
    auto state = std::make_unique<State>(path, cancel);
    // Without waiting: a named pipe would otherwise block here until someone writes to it. The
    // descriptor stays open until the decoder has opened the file itself: a pipe's writer that
    // came while it was the only reader would otherwise find none, give up, and leave the
    // decoder's own open waiting for a writer that never comes.
    state->probe = platform::process::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (state->probe.get() < 0)
        return Error::format("Failed to open {}", path.string()).caused_by(platform::system::error_text(errno));
    TRY(load_ffmpeg());

    // Only local files through the listed readers: the "file:" prefix keeps a colon in the name
    // from being read as a protocol.
    AVDictionary* options = nullptr;
    ff().av_dict_set(&options, "protocol_whitelist", "file", 0);
    ff().av_dict_set(&options, "format_whitelist", kContainers, 0);
    AVFormatContext* raw_format = ff().avformat_alloc_context();
    if (!raw_format)
        return Error("Not a supported audio or video file: out of memory");
    // Probing and reading stop when the token is cancelled, also inside a long read. The state
    // keeps its token at one address for as long as the reader lives.
    raw_format->interrupt_callback.callback = [](void* token) -> int {
        return static_cast<utils::CancelToken const*>(token)->is_cancelled() ? 1 : 0;
    };
    raw_format->interrupt_callback.opaque = &state->cancel;
    std::string const url = "file:" + path.string();
    int status = ff().avformat_open_input(&raw_format, url.c_str(), nullptr, &options);
    ff().av_dict_free(&options);
    if (cancel.is_cancelled())
        return Error(kCancelledText);
    if (status < 0)
        return Error::format("Not a supported audio or video file: {}", av_text(status));
    state->format.reset(raw_format);
    auto& format = state->format;
    status = ff().avformat_find_stream_info(format.get(), nullptr);
    if (cancel.is_cancelled())
        return Error(kCancelledText);
    if (status < 0)
        return Error::format("Not a supported audio or video file: {}", av_text(status));

    AVStream* stream = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            stream = format->streams[i];
            break;
        }
    }
    if (!stream)
        return Error("The file has no audio track");
    // The declared rate is refused before a decoder or converter is set up for it.
    if (auto const declared = stream->codecpar->sample_rate; declared != 0) {
        if (auto refused = refused_rate(declared))
            return std::move(*refused);
    }

    AVCodecID const codec_id = stream->codecpar->codec_id;
    if (!codec_allowed(codec_id))
        return Error::format("The file's audio format is not supported: unsupported feature: no decoder for {}",
            ff().avcodec_get_name(codec_id));
    AVCodec const* codec
        = codec_id == AV_CODEC_ID_OPUS ? ff().avcodec_find_decoder_by_name("libopus") : ff().avcodec_find_decoder(codec_id);
    if (!codec)
        codec = ff().avcodec_find_decoder(codec_id);
    if (!codec)
        return Error::format("The file's audio format is not supported: unsupported feature: no decoder for {}",
            ff().avcodec_get_name(codec_id));
    state->decoder.reset(ff().avcodec_alloc_context3(codec));
    if (!state->decoder)
        return Error("The file's audio format is not supported: out of memory");
    status = ff().avcodec_parameters_to_context(state->decoder.get(), stream->codecpar);
    if (status >= 0)
        status = ff().avcodec_open2(state->decoder.get(), codec, nullptr);
    if (status < 0)
        return Error::format("The file's audio format is not supported: {}", av_text(status));

    state->stream = stream;
    state->packet.reset(ff().av_packet_alloc());
    state->frame.reset(ff().av_frame_alloc());
    if (!state->packet || !state->frame)
        return Error("Failed to decode the file: out of memory");
    state->file_bytes = format->pb ? std::max<std::int64_t>(ff().avio_size(format->pb), 0) : 0;
    return AudioFileDecoder(std::move(state));
}

Result<void> AudioFileDecoder::read_into(std::size_t count, std::vector<float>& out)
{
    auto& state = *m_state;
    out.clear();
    // Room for the piece and for the most the last decoded frame can overshoot it: growing
    // piecemeal would double the buffer.
    out.reserve(count + kReadOvershootSamples);
    state.decoding.output_to(out);
    while (out.size() < count && !state.finished) {
        if (auto stepped = state.step(); !stepped) {
            out.clear();
            return stepped.error();
        }
    }
    state.decoding.count_emitted(out.size());
    return {};
}

bool AudioFileDecoder::finished() const { return m_state->finished; }

double AudioFileDecoder::progress() const
{
    auto const& state = *m_state;
    if (state.finished)
        return 1.0;
    if (state.file_bytes <= 0)
        return 0.0;
    return std::clamp(double(state.read_bytes) / double(state.file_bytes), 0.0, 1.0);
}

Result<std::vector<float>> decode_audio_file(std::filesystem::path const& path, utils::CancelToken const& cancel)
{
    auto decoder = TRY(AudioFileDecoder::open(path, cancel));
    std::vector<float> samples, piece;
    while (!decoder.finished()) {
        TRY(decoder.read_into(kPieceSamples, piece));
        samples.insert(samples.end(), piece.begin(), piece.end());
    }
    return samples;
}

}
