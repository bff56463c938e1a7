// Throughput of the cleaning of a finished dictation and of the decoding of an imported file.
// The "realtime" counter is seconds of audio processed per second: the goals are 100 for the
// filter (60 s of speech at 16 kHz) and 200 for decoding a 10-minute MP3 to 16 kHz mono. The
// speech is the recorded sentence that set-up fetches, repeated to 60 s; the synthetic stand-in
// below serves where it is missing.
//
// The speech decodings run beside the same work done by the ffmpeg command line
// (`ffmpeg -i x.mp3 -ar 16000 -ac 1 -f f32le -`, its output discarded), on the same files in the
// same run: divide ffmpeg's time by ours for the speed relative to it (the goal is at least 1).

#include "audio_toolkit/audio/decode.hpp"
#include "korvid/audio_filter/audio_filter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <unistd.h>

namespace {

// Speech-like: voiced syllables of a few harmonics with a wandering pitch, pauses, and room noise.
std::vector<float> speech_like(std::size_t seconds)
{
    std::size_t const n = seconds * 16000;
    std::vector<float> out(n);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double const t = double(i) / 16000;
        double const syllable = std::fmod(t, 0.3);
        bool const voiced = syllable < 0.22 && std::fmod(t, 4.0) < 3.2;
        double const pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / 16000;
        double value = 0;
        if (voiced) {
            double const envelope = std::sin(M_PI * syllable / 0.22);
            for (int h = 1; h <= 6; ++h)
                value += envelope * 0.12 / h * std::sin(h * phase);
        }
        out[i] = float(value) + noise(random);
    }
    return out;
}

// The recorded sentence repeated to `seconds`, or the synthetic speech when it is not there.
std::vector<float> speech(std::size_t seconds)
{
    auto const sample = std::filesystem::path(KORVID_WHISPER_SHARE) / "jfk.mp3";
    auto decoded = korvid::audio_toolkit::audio::decode_audio_file(sample);
    if (!decoded || decoded.value().empty())
        return speech_like(seconds);
    auto const& sentence = decoded.value();
    std::vector<float> out(seconds * 16000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = sentence[i % sentence.size()];
    return out;
}

void FilterSixtySecondsOfSpeech(benchmark::State& state)
{
    auto const speech = ::speech(60);
    for (auto _ : state) {
        auto out = korvid::audio_filter::process(speech, 0.7f, 0.5f);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FilterSixtySecondsOfSpeech)->Unit(benchmark::kMillisecond)->MinTime(3);

void DecodeTenMinuteMp3(benchmark::State& state)
{
    auto const dir = std::filesystem::temp_directory_path() / "korvid-audio-bench";
    std::filesystem::create_directories(dir);
    auto const file = dir / "ten-minutes.mp3";
    std::string const command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                "'sine=frequency=220:sample_rate=44100:duration=600' -f lavfi -i "
                                "'anoisesrc=color=pink:sample_rate=44100:amplitude=0.05:duration=600' "
                                "-filter_complex amix=inputs=2 -ac 2 -c:a libmp3lame -b:a 128k '"
        + file.string() + "'";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("ffmpeg could not make the MP3 file");
        return;
    }
    for (auto _ : state) {
        auto decoded = korvid::audio_toolkit::audio::decode_audio_file(file);
        if (!decoded) {
            state.SkipWithError(decoded.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(decoded.value().data());
    }
    state.counters["realtime"] = benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(DecodeTenMinuteMp3)->Unit(benchmark::kMillisecond)->MinTime(3);


// The recorded sentence (16 kHz mono MP3) looped to ten minutes as it is, and the same speech
// as 44.1 kHz stereo at 128 kbit/s, the form most imported music-player files have.
struct SpeechFile {
    char const* name;
    char const* encode; // ffmpeg options for the output; empty: the frames are copied
};
SpeechFile const kSpeechFiles[] = {
    { "speech-16k-mono.mp3", "-c copy" },
    { "speech-44k-stereo.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k" },
};

std::filesystem::path const& speech_dir()
{
    static auto const dir = [] {
        auto const made = std::filesystem::temp_directory_path() / ("korvid-audio-bench-speech-" + std::to_string(getpid()));
        std::filesystem::create_directories(made);
        return made;
    }();
    return dir;
}

// Made once per run; the error text when it cannot be.
std::string speech_file(SpeechFile const& file, std::filesystem::path& path)
{
    static std::map<std::string, std::string> made;
    path = speech_dir() / file.name;
    if (auto const it = made.find(file.name); it != made.end())
        return it->second;
    auto const sample = std::filesystem::path(KORVID_WHISPER_SHARE) / "jfk.mp3";
    std::string error;
    if (!std::filesystem::exists(sample)) {
        error = sample.string() + " is missing (scripts/setup.sh fetches it)";
    } else {
        // 55 passes of the 11 s sentence: ten minutes.
        std::string const command = "ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop 54 -i '"
            + sample.string() + "' " + file.encode + " '" + path.string() + "'";
        if (std::system(command.c_str()) != 0)
            error = "ffmpeg could not make " + path.string();
    }
    made.emplace(file.name, error);
    return error;
}

double seconds_of(std::filesystem::path const& path)
{
    auto decoded = korvid::audio_toolkit::audio::decode_audio_file(path);
    return decoded ? double(decoded.value().size()) / 16000 : 0;
}

// Argument: index into kSpeechFiles.
void DecodeSpeechMp3(benchmark::State& state)
{
    std::filesystem::path path;
    if (auto const error = speech_file(kSpeechFiles[state.range(0)], path); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.SetLabel(kSpeechFiles[state.range(0)].name);
    for (auto _ : state) {
        auto decoded = korvid::audio_toolkit::audio::decode_audio_file(path);
        if (!decoded) {
            state.SkipWithError(decoded.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(decoded.value().data());
    }
    state.counters["realtime"]
        = benchmark::Counter(seconds_of(path) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(DecodeSpeechMp3)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The reference: the ffmpeg command line doing the same conversion, process start included.
void FfmpegSpeechMp3(benchmark::State& state)
{
    std::filesystem::path path;
    if (auto const error = speech_file(kSpeechFiles[state.range(0)], path); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.SetLabel(kSpeechFiles[state.range(0)].name);
    std::string const command = "exec ffmpeg -nostdin -hide_banner -loglevel error -i '" + path.string()
        + "' -ar 16000 -ac 1 -f f32le - > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    state.counters["realtime"]
        = benchmark::Counter(seconds_of(path) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FfmpegSpeechMp3)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Removes the speech files when the run ends.
struct SpeechDirRemoval {
    ~SpeechDirRemoval()
    {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::temp_directory_path()
                / ("korvid-audio-bench-speech-" + std::to_string(getpid())),
            ignored);
    }
} const speech_dir_removal;

}
