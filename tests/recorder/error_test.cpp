/*
 * Checks the path of an error from the audio layer to the text a user reads. A layer error becomes
 * a backend error with a kind and a message, wording and system codes in the message may refine
 * both, and the result becomes a recorder error that can name the device, the time into the stream
 * and a detail. The remaining tests cover the microphone's consent switches, read through a store
 * kept in memory, and the building of device records from endpoints. Most tests walk a table of
 * inputs and expected results, and none needs an audio device.
 */
#include "vesko-recorder/backend/classify.hpp"
#include "vesko-recorder/backend/devices.hpp"
#include "vesko-recorder/backend/permission.hpp"
#include "vesko-recorder/capture/error.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vesko::recorder;

namespace {

// The device named in the expected texts, which show it as name and then backend in brackets. Its
// name has brackets of its own, and both pairs appear.
InputDevice mikrofon()
{
    InputDevice device;
    device.id = "alsa_input.usb";
    device.name = "Mikrofon (USB Audio)";
    device.backend = "PulseAudio";
    return device;
}

}

TEST(RecorderError, TextForm)
{
    struct Case {
        char const* name;
        RecorderErrorKind kind;
        bool with_device;
        std::optional<Elapsed> elapsed;
        std::optional<std::string> detail;
        std::string expected;
    };
    // Elapsed holds seconds and nanoseconds, so 12 and 340000000 print as 12.3 s. A present zero
    // still prints as 0.0 s, while an absent value leaves the phrase out. The device is named only
    // for kinds that have a short text to follow it; other kinds keep their full sentence.
    Case const cases[] = {
        { "device, elapsed and detail", RecorderErrorKind::DeviceLost, true, Elapsed { 12, 340000000 }, "stream error",
            "Mikrofon (USB Audio) (PulseAudio) disconnected 12.3 s into the stream: stream error" },
        { "long text alone", RecorderErrorKind::DeviceUnavailable, false, std::nullopt, std::nullopt,
            "no input device is available" },
        { "kind without short text ignores the device", RecorderErrorKind::SinkStalled, true, Elapsed { 1, 0 }, "x",
            "the sink stopped returning 1.0 s into the stream: x" },
        { "empty detail still adds the separator", RecorderErrorKind::Backend, false, std::nullopt, "",
            "the audio backend reported an error: " },
        { "zero elapsed", RecorderErrorKind::Stalled, false, Elapsed { 0, 0 }, std::nullopt,
            "the input device stopped delivering audio 0.0 s into the stream" },
        { "processing names no device", RecorderErrorKind::Processing, true, std::nullopt, std::nullopt,
            "audio processing failed (a bug in vesko-recorder)" },
    };
    for (auto const& c : cases) {
        RecorderError error(c.kind);
        if (c.with_device)
            error.set_device(mikrofon());
        // An absent detail adds nothing, but a present one adds the colon and space even when it
        // is empty.
        error.set_elapsed(c.elapsed).set_detail(c.detail);
        EXPECT_EQ(error.to_string(), c.expected) << c.name;
    }
}

TEST(RecorderError, CloneIsIndependent)
{
    auto original = std::make_unique<RecorderError>(RecorderErrorKind::DeviceLost, "gone");
    original->set_device(mikrofon());
    auto copy = original->clone();
    // The original is destroyed before the copy is read, so a clone that still pointed into it
    // would fail here.
    original.reset();
    EXPECT_EQ(copy.to_string(), "Mikrofon (USB Audio) (PulseAudio) disconnected: gone");
}

TEST(RecorderError, DeniedAccessTellsWhereToAllowItBeforeTheBackendsWords)
{
    // Only a refused microphone gets the instruction; the backend's own words stay at the end.
    struct Case { char const* name; BackendErrorKind kind; char const* message; bool instructed; };
    Case const cases[] = {
        { "refused with a message", BackendErrorKind::PermissionDenied, "Access denied", true },
        { "refused without one", BackendErrorKind::PermissionDenied, "", true },
        { "busy device", BackendErrorKind::Busy, "Device or resource busy", false },
        { "missing device", BackendErrorKind::Unavailable, "No such entity", false },
    };
    for (auto const& c : cases) {
        // The backend error passes through the same conversion the recorder uses; a missing detail
        // is treated as empty text.
        auto const detail = recorder_error_from_backend(BackendError { c.message, c.kind }, mikrofon()).detail().value_or("");
        auto const told = detail.find("Let desktop apps access your microphone") != std::string::npos;
        EXPECT_EQ(told, c.instructed) << c.name << ": " << detail;
        // For the case without a message this holds trivially, since any text ends with an empty
        // one; there the instruction is what counts.
        EXPECT_TRUE(detail.ends_with(c.message)) << c.name << ": " << detail;
        // An empty message is left out because searching for it finds position 0, which could
        // never come after the instruction.
        if (c.instructed && *c.message) {
            EXPECT_LT(detail.find("must all be on"), detail.find(c.message)) << c.name;
        }
    }
}

TEST(BackendClassification, TextRulesAndExplanations)
{
    struct Case {
        char const* name;
        BackendErrorKind start;
        std::string message;
        BackendErrorKind kind;
        std::string expected_message;
    };
    // The signed 32-bit forms of the codes in the expected texts: -2004287484 is 0x88890004 and
    // -2147023728 is 0x80070490.
    std::string const invalidated = "x (os error -2004287484)";
    std::string const not_found = "x (os error -2147023728)";
    // A known code adds its explanation to the message whatever the kind, but the not-found code
    // changes the kind only from Other: Busy stays Busy. Wording that denies permission overrides
    // even Busy. A failed preferred config means an unavailable device only when the text also
    // names CoreAudio. Where Windows could not format its own text, the explanation takes the
    // place of that text and of the code, and the leading "Failed: " stays.
    Case const cases[] = {
        { "access denied by wording, unexplained code", BackendErrorKind::Other, "Access is denied. (os error -2147024891)",
            BackendErrorKind::PermissionDenied, "Access is denied. (os error -2147024891)" },
        { "explained code keeps the kind", BackendErrorKind::Other, invalidated, BackendErrorKind::Other,
            invalidated + ": the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)" },
        { "not-found code invalidates the stream", BackendErrorKind::Other, not_found, BackendErrorKind::StreamInvalidated,
            not_found + ": the audio endpoint is gone (the Windows Audio service restarted?) (ERROR_NOT_FOUND, 0x80070490)" },
        { "only Other reclassifies", BackendErrorKind::Busy, not_found, BackendErrorKind::Busy,
            not_found + ": the audio endpoint is gone (the Windows Audio service restarted?) (ERROR_NOT_FOUND, 0x80070490)" },
        { "unexplainable platform text is replaced", BackendErrorKind::Other,
            "Failed: OS Error -2004287484 (FormatMessageW() returned error 317) (os error -2004287484)", BackendErrorKind::Other,
            "Failed: the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)" },
        { "no input device", BackendErrorKind::Other, "No input device found", BackendErrorKind::Unavailable,
            "No input device found" },
        { "preferred config alone", BackendErrorKind::Other, "Failed to fetch preferred config: x", BackendErrorKind::Other,
            "Failed to fetch preferred config: x" },
        { "preferred config on coreaudio", BackendErrorKind::Other, "Failed to fetch preferred config: CoreAudio x",
            BackendErrorKind::Unavailable, "Failed to fetch preferred config: CoreAudio x" },
        { "permission wording", BackendErrorKind::Busy, "Permission denied", BackendErrorKind::PermissionDenied,
            "Permission denied" },
    };
    for (auto const& c : cases) {
        auto const result = classify_backend_error(c.start, c.message);
        EXPECT_EQ(result.kind, c.kind) << c.name;
        EXPECT_EQ(result.message, c.expected_message) << c.name;
    }
}

TEST(BackendClassification, ParseOsErrorCode)
{
    // A code counts only if it is negative, fits 32 bits and its closing bracket is the last
    // character, so a positive 5 or a trailing blank gives nothing. Of two codes the one at the
    // end is taken, here -7.
    std::pair<char const*, std::optional<std::int32_t>> const cases[] = {
        { "x (os error -2004287484)", -2004287484 },
        { "x (os error 5)", std::nullopt },
        { "x (os error -2004287484) ", std::nullopt },
        { "x (os error -)", std::nullopt },
        { "x (os error +)", std::nullopt },
        { "x (os error -99999999999)", std::nullopt },
        { "(os error -1) then (os error -7)", -7 },
        { "nothing here", std::nullopt },
    };
    for (auto const& [message, expected] : cases)
        EXPECT_EQ(parse_os_error_code(message), expected) << message;
}

TEST(BackendClassification, LayerErrors)
{
    // An overrun gets one fixed message, and the layer's own text is discarded.
    auto overrun = backend_error_from_layer_error({ LayerErrorCategory::BufferOverrun, "ignored" });
    EXPECT_EQ(overrun, (BackendError { kOverrunMessage, BackendErrorKind::Overrun }));
    auto realtime = backend_error_from_layer_error({ LayerErrorCategory::RealtimeDenied, "ignored" });
    EXPECT_EQ(realtime.kind, BackendErrorKind::RealtimeDenied);
    // Without any text from the layer the message still must not be empty, as it becomes the
    // detail shown to the user.
    auto gone = backend_error_from_layer_error({ LayerErrorCategory::DeviceNotAvailable, std::nullopt });
    EXPECT_EQ(gone.kind, BackendErrorKind::Unavailable);
    EXPECT_FALSE(gone.message.empty());
    // Wrapping puts the context and a colon before the layer's message; the kind still comes from
    // the layer's category.
    auto wrapped = wrap_backend_error("Failed to fetch preferred config",
        { LayerErrorCategory::UnsupportedConfig, "Device audio format could not be mapped to a supported format" });
    EXPECT_EQ(wrapped.kind, BackendErrorKind::UnsupportedConfig);
    EXPECT_EQ(wrapped.message, "Failed to fetch preferred config: Device audio format could not be mapped to a supported format");
}

TEST(BackendClassification, RecorderErrorFromBackend)
{
    // Several backend kinds fall together: an invalidated stream and an unclassified error both
    // become Backend, and the detail is then what tells them apart.
    std::pair<BackendErrorKind, RecorderErrorKind> const cases[] = {
        { BackendErrorKind::Unavailable, RecorderErrorKind::DeviceUnavailable },
        { BackendErrorKind::Busy, RecorderErrorKind::DeviceBusy },
        { BackendErrorKind::PermissionDenied, RecorderErrorKind::PermissionDenied },
        { BackendErrorKind::StreamInvalidated, RecorderErrorKind::Backend },
        { BackendErrorKind::Other, RecorderErrorKind::Backend },
    };
    for (auto const& [backend_kind, kind] : cases) {
        auto const error = recorder_error_from_backend({ "m", backend_kind }, mikrofon());
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.device(), mikrofon());
        // The conversion knows the device but no stream time, so elapsed stays empty.
        EXPECT_FALSE(error.elapsed());
        // A refused microphone has the instruction placed before the backend's message "m"; the
        // other kinds pass "m" on unchanged.
        auto const expected_detail
            = kind == RecorderErrorKind::PermissionDenied ? std::string(kMicrophoneAccessDeniedText) + ": m" : std::string("m");
        EXPECT_EQ(error.detail(), expected_detail);
    }
}

namespace {

// A consent store kept in a map, so the tests run without the Windows registry. Root and path
// together form the key, and a value that was never set reads as absent, which differs from a
// stored empty string.
class MapConsentStore final : public ConsentStore {
public:
    std::map<std::pair<ConsentRoot, std::string>, std::string> values;
    std::optional<std::string> read_value(ConsentRoot root, std::string_view path) const override
    {
        auto found = values.find({ root, std::string(path) });
        if (found == values.end())
            return std::nullopt;
        return found->second;
    }
};

}

TEST(MicrophoneConsent, ThreeSwitches)
{
    // Two of the three switches lie under the current user: one at the common path, one at that
    // path with the desktop suffix. The third uses the common path under the local machine.
    std::string const desktop = std::string(kConsentKeyPath) + kConsentDesktopSuffix;
    using V = std::optional<std::string>;
    struct Case {
        char const* name;
        V machine, apps, desktop_apps;
        MicrophoneConsent expected;
    };
    // One exact "Deny" is enough for Denied, even when the other switches are missing. Allowed
    // needs all three to read exactly "Allow". Everything else is Unknown: a missing switch, other
    // capitals, a trailing blank or a value too long to read.
    Case const cases[] = {
        { "nothing readable", {}, {}, {}, MicrophoneConsent::Unknown },
        { "all allow", "Allow", "Allow", "Allow", MicrophoneConsent::Allowed },
        { "desktop switch missing", "Allow", "Allow", {}, MicrophoneConsent::Unknown },
        { "apps deny", "Allow", "Deny", "Allow", MicrophoneConsent::Denied },
        { "one deny, others missing", {}, {}, "Deny", MicrophoneConsent::Denied },
        { "lower case", "deny", "Allow", "Allow", MicrophoneConsent::Unknown },
        { "capitals", "DENY", "Allow", "Allow", MicrophoneConsent::Unknown },
        { "trailing blank", "Deny ", "Allow", "Allow", MicrophoneConsent::Unknown },
        { "too long counts as absent", std::string(16, 'D'), "Allow", "Allow", MicrophoneConsent::Unknown },
    };
    for (auto const& c : cases) {
        MapConsentStore store;
        // An empty optional leaves the key out of the store, so the switch reads as absent and not
        // as empty text.
        if (c.machine)
            store.values[{ ConsentRoot::LocalMachine, kConsentKeyPath }] = *c.machine;
        if (c.apps)
            store.values[{ ConsentRoot::CurrentUser, kConsentKeyPath }] = *c.apps;
        if (c.desktop_apps)
            store.values[{ ConsentRoot::CurrentUser, desktop }] = *c.desktop_apps;
        EXPECT_EQ(microphone_consent(store), c.expected) << c.name;
    }
    EXPECT_EQ(microphone_consent(AllowingConsentStore()), MicrophoneConsent::Allowed);
}

TEST(MicrophoneConsent, ValueMustFitFifteenUnits)
{
    MapConsentStore store;
    // Writes the value under one fixed key, replacing the one before, and reads it back through
    // the length check.
    auto const read = [&](std::string value) {
        store.values[{ ConsentRoot::CurrentUser, "k" }] = value;
        return query_consent_value(store, ConsentRoot::CurrentUser, "k");
    };
    EXPECT_EQ(read(""), std::string());
    EXPECT_EQ(read(std::string(15, 'a')), std::string(15, 'a'));
    // A value that is too long is refused as a whole, not cut to its first fifteen characters. An
    // empty one is still a value.
    EXPECT_EQ(read(std::string(20, 'a')), std::nullopt);
    // The same path under the other root is a separate entry, so the values written above do not
    // show up here.
    EXPECT_EQ(query_consent_value(store, ConsentRoot::LocalMachine, "k"), std::nullopt);
}

TEST(DeviceList, NamesOccurrencesAndDefault)
{
    // Two devices of the same name without an id, one with an id and only its second name, and a
    // monitor with no name at all.
    std::vector<EndpointInfo> const endpoints = {
        { std::nullopt, "USB Audio Device", std::nullopt, 1, false },
        { std::nullopt, "USB Audio Device", std::nullopt, std::nullopt, false },
        { "built_in", std::nullopt, "Built-in Mic", 2, false },
        { "monitor", std::nullopt, std::nullopt, 2, true },
    };
    auto const records = build_device_records(endpoints, std::string("built_in"), { "", "PulseAudio" }, true);
    ASSERT_EQ(records.size(), 4u);
    // Without an id of its own an endpoint gets its name and its occurrence among equal names,
    // counted from 0. Such an id depends on the order of the list and is marked as not stable.
    EXPECT_EQ(records[0].id, "USB Audio Device#0");
    EXPECT_EQ(records[1].id, "USB Audio Device#1");
    EXPECT_EQ(records[1].occurrence, 1u);
    EXPECT_FALSE(records[1].id_is_stable);
    // The name falls back from the first to the second field, and to "Unknown" when both are
    // missing.
    EXPECT_EQ(records[2].name, "Built-in Mic");
    EXPECT_EQ(records[2].occurrence, 0u);
    EXPECT_TRUE(records[2].is_default);
    EXPECT_TRUE(records[2].id_is_stable);
    EXPECT_EQ(records[3].name, "Unknown");
    EXPECT_TRUE(records[3].is_monitor);
    EXPECT_EQ(records[0].channels, 1);
    EXPECT_EQ(records[1].channels, std::nullopt);

    // A prefix that is not empty goes before the endpoint's id with a colon; the empty one above
    // adds nothing. With no default id no record is the default, and the last argument, false
    // here, leaves out the channel counts.
    auto const without = build_device_records(endpoints, std::nullopt, { "wasapi", "WASAPI" }, false);
    EXPECT_EQ(without[2].id, "wasapi:built_in");
    for (auto const& record : without) {
        EXPECT_FALSE(record.is_default);
        EXPECT_EQ(record.channels, std::nullopt);
    }
    EXPECT_TRUE(build_device_records({}, std::nullopt, { "", "PulseAudio" }, true).empty());
}
