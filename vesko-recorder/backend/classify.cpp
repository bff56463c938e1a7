/*
 * Sorts audio failures into the kinds the recorder acts on. A layer error first takes a starting
 * kind and a default text from a table keyed by its category; the message text, with any OS result
 * code at its end, may then override that kind and gain an explanation. The resulting back-end
 * error becomes a recorder error along one of two paths: one for listing or opening, which can
 * carry the device, and one for a running stream, where an unavailable device counts as lost. The
 * functions keep no state between calls.
 */
#include "vesko-recorder/backend/classify.hpp"

#include "vesko-recorder/capture/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace vesko::recorder {

namespace {

struct CategoryInfo {
    std::string_view description;
    BackendErrorKind kind;
};

// Indexed by the numeric value of LayerErrorCategory, so the rows must stay in the order of that
// enum; a row out of place gives wrong texts and kinds without a compile error.
constexpr std::array<CategoryInfo, 14> kCategories { {
    { "The requested device is busy", BackendErrorKind::Busy },
    { "The device changed", BackendErrorKind::DeviceChanged },
    { "The requested device is no longer available", BackendErrorKind::Unavailable },
    { "The audio server is not available", BackendErrorKind::Other },
    { "Invalid input", BackendErrorKind::Other },
    { "Permission denied", BackendErrorKind::PermissionDenied },
    { "Real-time scheduling was denied", BackendErrorKind::RealtimeDenied },
    { "A resource is exhausted", BackendErrorKind::Other },
    { "The stream was invalidated", BackendErrorKind::StreamInvalidated },
    { "The requested stream configuration is not supported", BackendErrorKind::UnsupportedConfig },
    { "The operation is not supported", BackendErrorKind::Other },
    { "A buffer overrun or underrun occurred", BackendErrorKind::Overrun },
    { "A back-end specific error occurred", BackendErrorKind::Other },
    { "An error occurred", BackendErrorKind::Other },
} };

CategoryInfo const& category_info(LayerErrorCategory category)
{
    auto const index = static_cast<std::size_t>(category);
    // A value beyond the table falls back to the last row, the general one with kind Other.
    return kCategories[std::min(index, kCategories.size() - 1)];
}

// Result codes of the audio service that users meet. These are the Windows audio codes; the
// PulseAudio layer never puts an "(os error N)" into its messages, so on Linux they are only
// reached through the test double.
struct ExplainedCode {
    std::uint32_t code;
    std::string_view name;
    std::string_view explanation;
};

constexpr std::array<ExplainedCode, 5> kExplainedCodes { {
    { 0x80070490u, "ERROR_NOT_FOUND", "the audio endpoint is gone (the Windows Audio service restarted?)" },
    { 0x88890004u, "AUDCLNT_E_DEVICE_INVALIDATED", "the device was removed or disabled" },
    { 0x8889000Au, "AUDCLNT_E_DEVICE_IN_USE", "another application has exclusive use of the device" },
    { 0x88890010u, "AUDCLNT_E_SERVICE_NOT_RUNNING", "the Windows Audio service is not running" },
    { 0x88890026u, "AUDCLNT_E_RESOURCES_INVALIDATED", "the stream's resources were invalidated" },
} };

std::string lower(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // non-ASCII bytes have where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

}

std::string_view category_description(LayerErrorCategory category) { return category_info(category).description; }
BackendErrorKind starting_kind(LayerErrorCategory category) { return category_info(category).kind; }

std::optional<std::int32_t> parse_os_error_code(std::string_view message)
{
    constexpr std::string_view marker = "(os error ";
    // Searching from the end picks the last marker. Since the marker ends in a space, a final ')'
    // lies behind it, so number has at least that one character to strip.
    auto const at = message.rfind(marker);
    if (at == std::string_view::npos || message.empty() || message.back() != ')')
        return std::nullopt;
    auto number = message.substr(at + marker.size());
    number.remove_suffix(1);
    // std::from_chars takes a minus sign but no plus, so one plus is removed by hand.
    if (!number.empty() && number.front() == '+')
        number.remove_prefix(1);
    if (number.empty() || number.front() == '+')
        return std::nullopt;
    std::int32_t value = 0;
    auto const [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Trailing characters and values outside 32 bits are refused: "(os error -5x)" yields nothing.
    if (ec != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    // Failing Windows result codes have the top bit set and so are negative as signed numbers:
    // "(os error -2147023728)" is 0x80070490, whereas "(os error 2)" gives nothing.
    if (value >= 0)
        return std::nullopt;
    return value;
}

BackendError classify_backend_error(BackendErrorKind starting, std::string message)
{
    auto kind = starting;
    auto const code = parse_os_error_code(message);
    auto const unsigned_code = code ? static_cast<std::uint32_t>(*code) : 0u;
    // A permission kind is final. Otherwise the wording can override the category: denial is
    // looked for first, then a missing device, and last the two service codes, which count only if
    // the category said nothing more exact than Other.
    if (starting != BackendErrorKind::PermissionDenied) {
        auto const text = lower(message);
        if (contains(text, "access is denied") || contains(text, "permission denied") || contains(text, "0x80070005")
            || contains(text, "os error -2147024891"))
            kind = BackendErrorKind::PermissionDenied;
        else if (contains(text, "no input device found")
            || (contains(text, "failed to fetch preferred config") && contains(text, "coreaudio")))
            kind = BackendErrorKind::Unavailable;
        else if (starting == BackendErrorKind::Other && code && (unsigned_code == 0x80070490u || unsigned_code == 0x88890010u))
            kind = BackendErrorKind::StreamInvalidated;
    }
    if (code) {
        auto const found = std::find_if(kExplainedCodes.begin(), kExplainedCodes.end(),
            [&](ExplainedCode const& entry) { return entry.code == unsigned_code; });
        if (found != kExplainedCodes.end()) {
            auto const explanation = fmt::format("{} ({}, 0x{:08X})", found->explanation, found->name, found->code);
            // A message that mentions FormatMessageW() is cut at "OS Error " and the explanation
            // takes the place of the rest; any other message keeps its text and has the
            // explanation appended after a colon.
            auto const os_error = message.find("OS Error ");
            if (os_error != std::string::npos && contains(message, "FormatMessageW()"))
                message = message.substr(0, os_error) + explanation;
            else
                message += ": " + explanation;
        }
    }
    return BackendError { std::move(message), kind };
}

BackendError backend_error_from_layer_error(LayerError error)
{
    // Overruns and refused real-time scheduling get fixed texts and skip classification, so a
    // message the layer supplied is dropped for them.
    if (error.category == LayerErrorCategory::BufferOverrun)
        return BackendError { kOverrunMessage, BackendErrorKind::Overrun };
    if (error.category == LayerErrorCategory::RealtimeDenied)
        return BackendError { kRealtimeDeniedMessage, BackendErrorKind::RealtimeDenied };
    std::string message = error.message ? std::move(*error.message) : std::string(category_description(error.category));
    return classify_backend_error(starting_kind(error.category), std::move(message));
}

BackendError wrap_backend_error(std::string_view context, LayerError error)
{
    std::string const text = error.message ? *error.message : std::string(category_description(error.category));
    // The context goes in before classification because its words count too: the coreaudio rule
    // needs "failed to fetch preferred config" in the same text.
    return classify_backend_error(starting_kind(error.category), fmt::format("{}: {}", context, text));
}

namespace {

RecorderErrorKind recorder_kind_for_open(BackendErrorKind kind)
{
    switch (kind) {
    case BackendErrorKind::Unavailable:
        return RecorderErrorKind::DeviceUnavailable;
    case BackendErrorKind::Busy:
        return RecorderErrorKind::DeviceBusy;
    case BackendErrorKind::PermissionDenied:
        return RecorderErrorKind::PermissionDenied;
    // Kinds that describe a running stream, such as Overrun or DeviceChanged, have no counterpart
    // here and become Backend.
    default:
        return RecorderErrorKind::Backend;
    }
}

}

RecorderError recorder_error_from_backend(BackendError const& error, std::optional<InputDevice> device)
{
    RecorderError result(recorder_kind_for_open(error.kind), error.message);
    // The device is attached before a permission error is rewrapped, so
    // microphone_access_denied_error receives it as part of the result.
    result.set_device(std::move(device));
    if (result.kind() == RecorderErrorKind::PermissionDenied)
        return microphone_access_denied_error(std::move(result));
    return result;
}

RecorderError recorder_error_from_stream_failure(CaptureBackend& backend, Engine const& engine, BackendError const& error)
{
    RecorderErrorKind kind = RecorderErrorKind::Backend;
    switch (error.kind) {
    case BackendErrorKind::StreamInvalidated:
    case BackendErrorKind::DeviceChanged:
        kind = RecorderErrorKind::StreamInvalidated;
        break;
    case BackendErrorKind::PermissionDenied:
        kind = RecorderErrorKind::PermissionDenied;
        break;
    case BackendErrorKind::Unavailable:
        kind = RecorderErrorKind::DeviceLost;
        // A revoked permission makes the device vanish; tell that apart from an unplugged one.
        if (!backend.checks_consent_at_start() && backend.check_microphone_access() == MicrophoneConsent::Denied)
            kind = RecorderErrorKind::PermissionDenied;
        break;
    // Busy, Overrun and the other remaining kinds keep Backend, set above.
    default:
        break;
    }
    auto result = new_error(engine, kind);
    result.set_detail(error.message);
    if (kind == RecorderErrorKind::PermissionDenied)
        return microphone_access_denied_error(std::move(result));
    return result;
}

}
