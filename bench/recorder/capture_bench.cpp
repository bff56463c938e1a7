// 60 s of 48 kHz stereo float through the capture path: conversion and channel averaging into
// the ring, resampling to 16 kHz and cutting into 160-frame mono chunks, on one thread; and the
// same audio's mono average through libsoxr alone, in the same blocks with the same settings, as
// the floor the capture path is measured against. CaptureOverBareSoxr runs the two in turn and
// reports the median ratio of their thread CPU times, so that the load of a shared machine, which
// drifts between benchmarks, bears on both alike.

#include "vesko-recorder/capture/delivery.hpp"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace vesko::recorder;

namespace {

constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::uint16_t kDeviceChannels = 2;
constexpr std::uint32_t kOutputRate = 16000;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kBufferFrames = 480; // a 10 ms platform buffer

class CountingSink final : public RecordingSink {
public:
    void push(std::span<float const> chunk, std::size_t frames, std::size_t) override
    {
        frames_seen += frames;
        checksum += chunk[0];
    }
    std::uint64_t frames_seen { 0 };
    float checksum { 0 };
};

// One 10 ms buffer of a 440 Hz tone, both channels alike.
std::vector<float> tone_buffer()
{
    std::vector<float> buffer(kBufferFrames * kDeviceChannels);
    for (std::size_t i = 0; i < kBufferFrames; ++i)
        buffer[2 * i] = buffer[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kDeviceRate));
    return buffer;
}

// Returns the frames delivered to the sink.
std::uint64_t capture(std::vector<float> const& buffer)
{
    auto [tx, rx] = DeviceCommands::make();
    auto engine = std::make_shared<Engine>(tx, default_clock());
    auto ring = create_ring(2ull * kDeviceRate);
    pretouch_ring(ring);
    DeliveryPipeline pipeline;
    pipeline.pipeline = std::make_unique<CapturePipeline>(
        std::move(Resampler::create(kDeviceRate, kOutputRate, 1)).value(), 1, 160, kDeviceRate, kOutputRate);
    pipeline.ring = std::move(ring.consumer);
    pipeline.channels = 1;
    pipeline.device_rate = kDeviceRate;
    CaptureProducer producer { ChannelSelection::average(), std::move(ring.producer), engine, kDeviceChannels };
    Delivery delivery(std::move(pipeline), engine);
    auto sink = std::make_unique<CountingSink>();
    auto* counter = sink.get();
    delivery.handle(DeliveryCommand { DeliveryCommand::Start { std::nullopt, std::move(sink), engine->now() } });
    for (std::size_t i = 0; i < kSeconds * kDeviceRate / kBufferFrames; ++i) {
        produce(producer, CapturedSamples { SampleFormat::F32, buffer.data(), buffer.size() });
        while (delivery.ready_to_read())
            delivery.step();
    }
    benchmark::DoNotOptimize(counter->checksum);
    return counter->frames_seen;
}

class BareSoxr {
public:
    BareSoxr()
    {
        auto const stereo = tone_buffer();
        std::vector<float> mono(kBufferFrames);
        for (std::size_t i = 0; i < kBufferFrames; ++i)
            mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2.0f;
        // The input repeats after both a block and a buffer; read from one period of it, which
        // stays in cache as the capture path's platform buffer and ring do.
        m_period = std::lcm(m_block, kBufferFrames);
        m_input.resize(m_period);
        for (std::size_t i = 0; i < m_period; ++i)
            m_input[i] = mono[i % kBufferFrames];
        m_output.resize(2 * m_block);
    }

    // Returns the frames produced.
    std::uint64_t run()
    {
        auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        auto quality = soxr_quality_spec(SOXR_HQ, 0);
        auto runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        auto* soxr = soxr_create(kDeviceRate, kOutputRate, 1, &error, &io, &quality, &runtime);
        std::uint64_t produced_total = 0;
        for (std::size_t at = 0; at + m_block <= kSeconds * kDeviceRate; at += m_block) {
            std::size_t consumed = 0, produced = 0;
            soxr_process(soxr, m_input.data() + at % m_period, m_block, &consumed, m_output.data(), m_output.size(), &produced);
            produced_total += produced;
        }
        benchmark::DoNotOptimize(m_output.data());
        soxr_delete(soxr);
        return produced_total;
    }

private:
    std::size_t const m_block { resampler_block_frames(kDeviceRate, kOutputRate) };
    std::size_t m_period { 0 };
    std::vector<float> m_input;
    std::vector<float> m_output;
};

void count(benchmark::State& state, std::uint64_t delivered, std::uint64_t runs)
{
    state.counters["delivered_frames"] = static_cast<double>(delivered);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds * runs), benchmark::Counter::kIsRate);
}

void CaptureSixtySecondsTo16kMono(benchmark::State& state)
{
    auto const buffer = tone_buffer();
    std::uint64_t delivered = 0;
    for (auto _ : state)
        delivered = capture(buffer);
    count(state, delivered, state.iterations());
}

void BareSoxrSixtySecondsTo16kMono(benchmark::State& state)
{
    BareSoxr bare;
    std::uint64_t delivered = 0;
    for (auto _ : state)
        delivered = bare.run();
    count(state, delivered, state.iterations());
}

double thread_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// libsoxr's speed depends on where its buffers fall in memory: with one block of 16 to 4000 bytes
// allocated before it, the ratio of the same code moved between 1.08 and 1.13 (the block before
// the capture side's converter) and between 1.09 and 1.19 (before the bare one's). Each round shifts the heap by the same amount
// before both sides, by one of 256 steps of 16 bytes over 4 kB taken in a scattered order, so
// that the median is taken over the layouts alike on both sides instead of over one layout that
// happens to favour one of them.
constexpr std::size_t kHeapShiftStep = 16;
constexpr std::size_t kHeapShifts = 256;
constexpr std::size_t kHeapShiftStride = 97; // prime to kHeapShifts: every shift before any repeats

void CaptureOverBareSoxr(benchmark::State& state)
{
    auto const buffer = tone_buffer();
    BareSoxr bare;
    std::vector<double> ratios;
    std::size_t round = 0;
    for (auto _ : state) {
        auto const shift = kHeapShiftStep * (round++ * kHeapShiftStride % kHeapShifts);
        double t0, t1;
        {
            std::vector<char> before(shift);
            benchmark::DoNotOptimize(before.data());
            t0 = thread_seconds();
            benchmark::DoNotOptimize(capture(buffer));
            t1 = thread_seconds();
        }
        std::vector<char> before(shift);
        benchmark::DoNotOptimize(before.data());
        auto const t2 = thread_seconds();
        benchmark::DoNotOptimize(bare.run());
        auto const t3 = thread_seconds();
        ratios.push_back((t1 - t0) / (t3 - t2));
    }
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["capture_over_bare"] = ratios[ratios.size() / 2];
}

}

BENCHMARK(CaptureSixtySecondsTo16kMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BareSoxrSixtySecondsTo16kMono)->Unit(benchmark::kMillisecond);
BENCHMARK(CaptureOverBareSoxr)->Unit(benchmark::kMillisecond)->MinTime(3);
