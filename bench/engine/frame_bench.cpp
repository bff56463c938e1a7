// A Run frame with 30 s of 16 kHz audio: its audio section must move at memory speed.

#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace korvid::engine_supervisor::protocol;

std::vector<float> thirty_seconds()
{
    std::vector<float> samples(30 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * std::sin(float(i) * 0.05f);
    return samples;
}

void BM_EncodeRunFrame(benchmark::State& state)
{
    auto const samples = thirty_seconds();
    RunRequest request;
    request.options.language = "de";
    for (auto _ : state) {
        auto frame = encode_request_frame(request, samples);
        benchmark::DoNotOptimize(frame->data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples.size() * 4));
}
BENCHMARK(BM_EncodeRunFrame);

void BM_DecodeRunFrame(benchmark::State& state)
{
    auto const samples = thirty_seconds();
    RunRequest request;
    request.options.language = "de";
    auto frame = encode_request_frame(request, samples);
    int const fd = memfd_create("run-frame", 0);
    if (fd < 0 || write(fd, frame->data(), frame->size()) != ssize_t(frame->size())) {
        state.SkipWithError("memfd");
        return;
    }
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        FrameReader reader(fd);
        auto length = reader.read_frame_start();
        auto section = reader.read_frame_section(**length);
        auto decoded = read_request(*section);
        auto audio = reader.read_audio_section(*reader.read_length());
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(audio->data());
    }
    close(fd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples.size() * 4));
}
BENCHMARK(BM_DecodeRunFrame);

}
