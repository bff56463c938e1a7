#pragma once

// The back-end contract of the capture library: the device list, opening a device with its
// stream format, the running input stream and its two callbacks, and the consent check.

#include "vesko-recorder/capture/error.hpp"
#include "vesko-recorder/capture/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesko::recorder {

// The twelve sample types a stream may deliver, in tag order.
enum class SampleFormat : std::uint8_t { U8, I8, U16, I16, U24, I24, U32, I32, U64, I64, F32, F64 };
inline constexpr int kSampleFormatCount = 12;
std::string_view sample_format_name(SampleFormat);

struct StreamFormat {
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 0 };
    SampleFormat sample_format { SampleFormat::F32 };
    bool operator==(StreamFormat const&) const = default;
};

// A borrowed view of one captured buffer: interleaved samples in the device's channel order,
// valid only during the call it is passed to. The 24-bit formats hold one value per 32-bit word,
// in its low bits.
struct CapturedSamples {
    SampleFormat format;
    void const* data;
    std::size_t samples;
};

enum class BackendErrorKind : std::uint8_t {
    Unavailable,
    Busy,
    PermissionDenied,
    UnsupportedConfig,
    StreamInvalidated,
    DeviceChanged,
    Overrun,
    RealtimeDenied,
    Other,
};

struct BackendError {
    std::string message;
    BackendErrorKind kind { BackendErrorKind::Other };
    bool operator==(BackendError const&) const = default;
};

enum class MicrophoneConsent : std::uint8_t { Allowed, Denied, Unknown };

using DataCallback = std::function<void(CapturedSamples const&)>;
using ErrorCallback = std::function<void(BackendError)>;

// A running input stream; destroying it ends the capture: no callback runs after the
// destructor returns, and both callbacks have been destroyed.
class InputStreamHandle {
public:
    virtual ~InputStreamHandle() = default;
    virtual void set_active(bool) { }
    virtual std::optional<BackendError> take_pending_error() { return std::nullopt; }
};

class OpenedDevice {
public:
    virtual ~OpenedDevice() = default;
    virtual InputDevice const& device() const = 0;
    virtual StreamFormat format() const = 0;
    // Consumes the device: afterwards it holds nothing, whatever the outcome.
    virtual Expected<std::unique_ptr<InputStreamHandle>, BackendError> build_input_stream(
        DataCallback on_data, ErrorCallback on_error)
        = 0;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    virtual Expected<std::vector<InputDevice>, BackendError> list_input_devices() = 0;
    virtual Expected<std::unique_ptr<OpenedDevice>, BackendError> fetch_config(std::optional<std::string> device_id) = 0;
    virtual MicrophoneConsent check_microphone_access() = 0;
    // True: the consent check runs before every recording start, and an unavailable device
    // during a stream always counts as lost.
    virtual bool checks_consent_at_start() const = 0;
};

// The process-wide PulseAudio back end, created on first use.
std::shared_ptr<CaptureBackend> default_backend();

// The public device list of the default back end.
Expected<std::vector<InputDevice>, RecorderError> list_input_devices();
Expected<std::vector<InputDevice>, RecorderError> list_input_devices(CaptureBackend&);

}
