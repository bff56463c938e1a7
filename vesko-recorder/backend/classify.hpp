#pragma once

// Turns failures of the audio I/O layer into back-end errors with a kind the recorder
// understands, and back-end errors into recorder errors.

#include "vesko-recorder/backend/backend.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::recorder {

class Engine;

// The audio I/O layer's error categories, in the layer's own order.
enum class LayerErrorCategory : std::uint8_t {
    DeviceBusy,
    DeviceChanged,
    DeviceNotAvailable,
    HostUnavailable,
    InvalidInput,
    PermissionDenied,
    RealtimeDenied,
    ResourceExhausted,
    StreamInvalidated,
    UnsupportedConfig,
    UnsupportedOperation,
    BufferOverrun,
    BackendSpecific,
    Other,
};

struct LayerError {
    LayerErrorCategory category { LayerErrorCategory::Other };
    std::optional<std::string> message;
};

std::string_view category_description(LayerErrorCategory);
BackendErrorKind starting_kind(LayerErrorCategory);

inline constexpr char kOverrunMessage[] = "A buffer overrun or underrun occurred";
inline constexpr char kRealtimeDeniedMessage[] = "Real-time scheduling was refused for the audio thread";

BackendError backend_error_from_layer_error(LayerError);
// "context: layer message", classified.
BackendError wrap_backend_error(std::string_view context, LayerError);
BackendError classify_backend_error(BackendErrorKind starting, std::string message);
// The negative code of a trailing "(os error N)", if any.
std::optional<std::int32_t> parse_os_error_code(std::string_view message);

RecorderError recorder_error_from_backend(BackendError const&, std::optional<InputDevice> device);
RecorderError recorder_error_from_stream_failure(CaptureBackend&, Engine const&, BackendError const&);

}
