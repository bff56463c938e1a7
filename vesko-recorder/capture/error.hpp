#pragma once

// Every failure of the capture library reaches its callers as one RecorderError: a kind, the
// device it concerns, how far into the stream it happened and a free-text detail.

#include "utils/logging.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::recorder {

// One input device the library can open.
struct InputDevice {
    std::string id;
    std::string name;
    std::uint32_t occurrence { 0 };
    std::string backend;
    bool is_default { false };
    bool id_is_stable { false };
    std::optional<std::uint16_t> channels;
    bool is_monitor { false };

    bool operator==(InputDevice const&) const = default;
};

enum class RecorderErrorKind : std::uint8_t {
    DeviceUnavailable,
    DeviceBusy,
    PermissionDenied,
    UnsupportedFormat,
    InvalidChannel,
    OpenTimedOut,
    NoAudio,
    DeviceLost,
    StreamInvalidated,
    Stalled,
    SinkStalled,
    Backend,
    Processing,
    AlreadyRecording,
    NotRecording,
    StopFromSink,
    CloseTimedOut,
};
inline constexpr int kRecorderErrorKindCount = 17;

std::string_view kind_name(RecorderErrorKind);
std::string_view long_text(RecorderErrorKind);
// The phrase printed after a device name; absent for kinds that never name the device.
std::optional<std::string_view> short_text(RecorderErrorKind);
// The level at which a failure of this kind is logged when the stream is torn down.
korvid::log::Level severity(RecorderErrorKind);

struct Elapsed {
    std::uint64_t seconds { 0 };
    std::uint32_t nanos { 0 };
    bool operator==(Elapsed const&) const = default;
};

class RecorderError {
public:
    explicit RecorderError(RecorderErrorKind kind) : m_kind(kind) {}
    RecorderError(RecorderErrorKind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    RecorderErrorKind kind() const { return m_kind; }
    std::optional<InputDevice> const& device() const { return m_device; }
    std::optional<Elapsed> const& elapsed() const { return m_elapsed; }
    std::optional<std::string> const& detail() const { return m_detail; }

    RecorderError& set_device(std::optional<InputDevice> device)
    {
        m_device = std::move(device);
        return *this;
    }
    RecorderError& set_elapsed(std::optional<Elapsed> elapsed)
    {
        m_elapsed = elapsed;
        return *this;
    }
    RecorderError& set_detail(std::optional<std::string> detail)
    {
        m_detail = std::move(detail);
        return *this;
    }

    // A deep copy; the record owns all its texts, so copies are independent.
    RecorderError clone() const { return *this; }

    // The one-line display text.
    std::string to_string() const;

    bool operator==(RecorderError const&) const = default;

private:
    RecorderErrorKind m_kind;
    std::optional<InputDevice> m_device;
    std::optional<Elapsed> m_elapsed;
    std::optional<std::string> m_detail;
};

extern std::string_view const kMicrophoneAccessDeniedText;

// Attaches the explanation of how to allow microphone access in front of any detail.
RecorderError microphone_access_denied_error(RecorderError);

}

template<>
struct fmt::formatter<vesko::recorder::RecorderError> : fmt::formatter<std::string_view> {
    auto format(vesko::recorder::RecorderError const& error, format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
