// 60 s of 48 kHz stereo float through the capture path: conversion and channel averaging into
// the ring, resampling to 16 kHz and cutting into 160-frame mono chunks, on one thread.

#include "vesko-recorder/capture/delivery.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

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

void CaptureSixtySecondsTo16kMono(benchmark::State& state)
{
    std::vector<float> buffer(kBufferFrames * kDeviceChannels);
    for (std::size_t i = 0; i < kBufferFrames; ++i)
        buffer[2 * i] = buffer[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kDeviceRate));
    std::uint64_t delivered = 0;
    for (auto _ : state) {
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
            while (delivery.ring_has_samples())
                delivery.step();
        }
        delivered = counter->frames_seen;
        benchmark::DoNotOptimize(counter->checksum);
    }
    state.counters["delivered_frames"] = static_cast<double>(delivered);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}

}

BENCHMARK(CaptureSixtySecondsTo16kMono)->Unit(benchmark::kMillisecond);
