#pragma once

// An in-process capture back end: scripted devices in any of the twelve sample formats, each
// stream with its own capture thread that can stall, vanish or report errors on cue.

#include "vesko-recorder/backend/backend.hpp"
#include "vesko-recorder/backend/classify.hpp"
#include "vesko-recorder/backend/stream_adapters.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesko::recorder::testing {

// Sample value (in [-1, 1]) of one channel at one frame.
using Signal = std::function<float(std::uint64_t frame, std::uint16_t channel)>;

inline Signal sine(double hz, std::uint32_t rate, float amplitude = 0.5f)
{
    return [=](std::uint64_t frame, std::uint16_t) {
        return amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / rate));
    };
}

// Shared between a test and the streams built for one device.
struct StreamControl {
    std::atomic<bool> stalled { false };
    std::atomic<int> builds { 0 };
    std::atomic<int> releases { 0 };
    std::atomic<std::uint64_t> frames_sent { 0 };
    std::atomic<bool> throw_in_capture { false };
    std::mutex mutex;
    std::deque<LayerError> pending_errors;

    void inject(LayerError error)
    {
        std::lock_guard lock(mutex);
        pending_errors.push_back(std::move(error));
    }
};

struct FakeDevice {
    InputDevice record;
    StreamFormat format { 48000, 2, SampleFormat::F32 };
    Signal signal = sine(440.0, 48000);
    std::chrono::milliseconds period { 10 };
    std::optional<BackendError> fetch_error;
    std::optional<BackendError> build_error;
    std::chrono::milliseconds build_delay { 0 };
    std::chrono::milliseconds release_delay { 0 };
    std::shared_ptr<StreamControl> control = std::make_shared<StreamControl>();
};

class FakeBackend final : public CaptureBackend {
public:
    std::vector<FakeDevice> devices;
    std::optional<std::string> default_id;
    std::optional<BackendError> list_error;
    std::atomic<MicrophoneConsent> consent { MicrophoneConsent::Allowed };
    std::atomic<int> consent_queries { 0 };
    bool consent_at_start { false };

    Expected<std::vector<InputDevice>, BackendError> list_input_devices() override;
    Expected<std::unique_ptr<OpenedDevice>, BackendError> fetch_config(std::optional<std::string> device_id) override;
    MicrophoneConsent check_microphone_access() override
    {
        consent_queries.fetch_add(1);
        return consent.load();
    }
    bool checks_consent_at_start() const override { return consent_at_start; }
};

// One device with the given format; its id is "fake:<name>".
FakeDevice fake_device(std::string name, StreamFormat format, Signal signal = nullptr);
std::shared_ptr<FakeBackend> backend_with(std::vector<FakeDevice> devices);

// Encodes one value as the given sample format into `out` at sample index `i`.
void encode_sample(SampleFormat, float value, void* out, std::size_t i);

}
