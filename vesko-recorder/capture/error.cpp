/*
 * Turns a failure kind into its name, texts and log level, and a whole RecorderError into one
 * display line. The functions that take a kind read one table indexed by the enum's numeric value.
 * The display line begins with either a phrase about the named device or a self-contained
 * sentence, then gains the stream time and the detail when they are present.
 */
#include "vesko-recorder/capture/error.hpp"

#include <fmt/format.h>

#include <array>

namespace vesko::recorder {

namespace {

// The views point at string literals, so those handed out by the functions below stay valid for
// the whole run.
struct KindInfo {
    std::string_view name;
    std::string_view long_text;
    std::string_view short_text; // empty: the kind never names the device
    korvid::log::Level level;
};

using korvid::log::Level;

// Rows must stand in the order of the enumerators, because info() indexes by value. A surplus row
// fails to compile, but a missing one leaves an empty last entry and swapped rows go unnoticed.
constexpr std::array<KindInfo, kRecorderErrorKindCount> kKinds { {
    { "DeviceUnavailable", "no input device is available", "is not available", Level::Error },
    { "DeviceBusy", "the input device is in use by another application", "is in use by another application", Level::Error },
    { "PermissionDenied", "microphone access was denied", "access was denied", Level::Warn },
    { "UnsupportedFormat", "the requested format is not supported", "cannot deliver the requested format", Level::Error },
    { "InvalidChannel", "the requested channel does not exist", "has no such channel", Level::Error },
    { "OpenTimedOut", "the input device did not finish opening in time", "did not finish opening in time", Level::Error },
    { "NoAudio", "the input device never delivered audio", "never delivered audio", Level::Warn },
    { "DeviceLost", "the input device disconnected", "disconnected", Level::Warn },
    { "StreamInvalidated", "the input stream was invalidated", "stream was invalidated", Level::Warn },
    { "Stalled", "the input device stopped delivering audio", "stopped delivering audio", Level::Warn },
    { "SinkStalled", "the sink stopped returning", "", Level::Error },
    { "Backend", "the audio backend reported an error", "reported an error", Level::Warn },
    { "Processing", "audio processing failed (a bug in vesko-recorder)", "", Level::Error },
    { "AlreadyRecording", "a recording is already active", "", Level::Error },
    { "NotRecording", "there is no recording to stop", "", Level::Error },
    { "StopFromSink", "stop cannot be called from inside the sink", "", Level::Error },
    { "CloseTimedOut", "the input device did not finish closing in time", "did not finish closing in time", Level::Error },
} };

// The index is unchecked: a value cast from outside 0 to 16 would read past the table.
KindInfo const& info(RecorderErrorKind kind)
{
    return kKinds[static_cast<std::size_t>(kind)];
}

}

std::string_view kind_name(RecorderErrorKind kind) { return info(kind).name; }
std::string_view long_text(RecorderErrorKind kind) { return info(kind).long_text; }

std::optional<std::string_view> short_text(RecorderErrorKind kind)
{
    auto text = info(kind).short_text;
    if (text.empty())
        return std::nullopt;
    return text;
}

korvid::log::Level severity(RecorderErrorKind kind) { return info(kind).level; }

std::string RecorderError::to_string() const
{
    std::string out;
    auto phrase = short_text(m_kind);
    // DeviceLost on a device "Mic" of backend "x" gives "Mic (x) disconnected"; without a device
    // it gives "the input device disconnected". SinkStalled has no short text, so its device is
    // left out even when set.
    if (m_device && phrase)
        out = fmt::format("{} ({}) {}", m_device->name, m_device->backend, *phrase);
    else
        out = std::string(long_text(m_kind));
    if (m_elapsed) {
        // 2 s and 340000000 ns make 2.34, printed as "2.3 s into the stream".
        double const secs = static_cast<double>(m_elapsed->seconds) + static_cast<double>(m_elapsed->nanos) / 1e9;
        out += fmt::format(" {:.1f} s into the stream", secs);
    }
    if (m_detail)
        out += ": " + *m_detail;
    return out;
}

std::string_view const kMicrophoneAccessDeniedText
    = "microphone access is denied for desktop apps (Settings > Privacy & security > Microphone: "
      "\"Microphone access\", \"Let apps access your microphone\", and \"Let desktop apps access your "
      "microphone\" must all be on)";

// Kind, device and time stay as they were. A second call would put the explanation in front twice.
RecorderError microphone_access_denied_error(RecorderError error)
{
    std::string text(kMicrophoneAccessDeniedText);
    if (error.detail())
        text += ": " + *error.detail();
    error.set_detail(std::move(text));
    return error;
}

}
