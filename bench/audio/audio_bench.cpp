// Throughput of the cleaning of a finished dictation and of the decoding of an imported file.
// The "realtime" counter is seconds of audio processed per second: the goals are 100 for the
// filter (60 s of speech at 16 kHz) and 200 for decoding a 10-minute MP3 to 16 kHz mono. The
// speech is the recorded sentence that set-up fetches, repeated to 60 s; the synthetic stand-in
// below serves where it is missing.

#include "audio_toolkit/audio/decode.hpp"
#include "korvid/audio_filter/audio_filter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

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

}
