/*
 * Carries out the audio device and microphone commands: it lists devices, writes the user's
 * choices to the settings and brings the recording manager into line with them. Device names pass
 * through one pair of helpers that turn "default" into an empty setting and back. Commands that
 * reach the manager keep one of two orders: either the setting is stored first, or the manager
 * goes first and its failure leaves the setting as it was. Those commands need a manager in the
 * context, while the plain getters only read the settings.
 */
#include "commands/audio/audio_commands.hpp"

#include "audio_feedback/feedback_sounds.hpp"
#include "audio_feedback/output_devices.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <algorithm>

namespace korvid::commands::audio {

namespace rec = vesko::recorder;
using managers::audio::MicrophoneMode;

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::commands::audio";

// The pseudo device "default", exactly in lower case, is no selection.
std::optional<std::string> device_setting(std::string const& device_name)
{
    if (device_name == "default")
        return std::nullopt;
    return device_name;
}

// The reverse of device_setting: an empty setting reads as "default", so what the interface stored
// comes back unchanged.
std::string device_answer(std::optional<std::string> const& setting) { return setting.value_or("default"); }

rec::CaptureBackend& backend_of(AudioCommandContext& context)
{
    // The first call without a back end puts the process-wide one into the context, and later
    // calls on that context reuse it. The returned reference is good for as long as the context
    // holds that pointer.
    if (!context.backend)
        context.backend = rec::default_backend();
    return *context.backend;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal takes no end for b and would
    // read past a shorter one. Only A to Z are folded, whatever the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        auto const lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Puts a command's own text before a failure and passes a success through untouched. The text is
// checked only at run time and needs one {} for the message.
template<typename T>
Result<T> with_context(char const* text, Result<T> result)
{
    if (!result)
        return Error(fmt::format(fmt::runtime(text), result.error().message()));
    return result;
}

}

Json to_json(std::vector<AudioDevice> const& devices)
{
    // Starts as an array so that an empty list is written as [] and not as null.
    Json list = Json::array();
    for (auto const& device : devices)
        list.push_back(Json { { "index", device.index }, { "name", device.name }, { "is_default", device.is_default } });
    return list;
}

Result<std::vector<AudioDevice>> get_available_microphones(AudioCommandContext& context)
{
    auto listed = rec::list_input_devices(backend_of(context));
    if (!listed)
        return Error::format("Failed to list audio devices: {}", listed.error().to_string());
    // The pseudo device comes first and is the one entry marked as default; the real devices are
    // listed with false, even the one the system uses by default.
    std::vector<AudioDevice> devices { { "default", "Default", true } };
    for (auto const& device : *listed) {
        // Monitor sources capture what an output plays, so they are not offered as microphones.
        if (!device.is_monitor)
            devices.push_back({ device.id, device.name, false });
    }
    return devices;
}

Result<void> set_selected_microphone(AudioCommandContext& context, std::string const& device_name)
{
    // The manager's task is given no device name, so the choice is stored before it runs. If the
    // task fails, the new choice stays in the settings.
    settings::update_settings(context.settings, [&](auto& s) { s.selected_microphone = device_setting(device_name); });
    return with_context("Failed to update selected device: {}", context.manager->set_selected_microphone_task());
}

Result<std::uint16_t> get_microphone_channels(AudioCommandContext& context, std::string const& device_name)
{
    auto listed = rec::list_input_devices(backend_of(context));
    if (!listed)
        return Error::format("Failed to list audio devices: {}", listed.error().to_string());
    // "Default" counts as the default device here, whatever its letter case, while device_setting
    // accepts the lower-case form alone. Other names are compared exactly, and with the device's
    // name rather than its id.
    bool const wants_default = equals_ignoring_ascii_case(device_name, "default");
    auto const found = std::find_if(listed->begin(), listed->end(),
        [&](auto const& d) { return wants_default ? d.is_default : d.name == device_name; });
    // An unknown device is no error: it counts as having one channel, as does a device that
    // reports no channel count. Only a failed listing fails the command.
    if (found == listed->end())
        return std::uint16_t { 1 };
    return found->channels.value_or(1);
}

Result<void> set_selected_channel(AudioCommandContext& context, std::optional<std::uint16_t> channel)
{
    // The manager goes first: when it refuses the channel, TRY returns here and the stored
    // selection stays as it was.
    TRY(with_context("Failed to update channel selection: {}", context.manager->set_selected_channel_task(channel)));
    settings::update_settings(context.settings, [&](auto& s) { s.selected_channel = channel; });
    return {};
}

Result<void> update_microphone_mode(AudioCommandContext& context, bool always_on)
{
    settings::update_settings(context.settings, [&](auto& s) { s.always_on_microphone = always_on; });
    return with_context("Failed to update microphone mode: {}",
        context.manager->update_microphone_mode_task(always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand));
}

Result<void> change_airpods_mode_setting(AudioCommandContext& context, bool enabled)
{
    TRY(with_context("Failed to update AirPods mode: {}", context.manager->set_airpods_mode_task(enabled)));
    settings::update_settings(context.settings, [&](auto& s) { s.airpods_mode = enabled; });
    return {};
}

Result<void> change_vad_backend_setting(AudioCommandContext& context, settings::VadBackend backend)
{
    // Choosing the back end already in use ends here, so the stream is not touched for nothing.
    if (settings::get_settings(context.settings).vad_backend == backend)
        return {};
    // The new back end is passed along because the settings still hold the old one at this point;
    // they change only after the manager has succeeded.
    TRY(with_context("Failed to update VAD backend: {}", context.manager->restore_stream_after_vad_change(backend)));
    settings::update_settings(context.settings, [&](auto& s) { s.vad_backend = backend; });
    return {};
}

Result<std::vector<AudioDevice>> get_available_output_devices(AudioCommandContext&)
{
    auto listed = audio_feedback::list_output_devices();
    if (!listed)
        return Error::format("Failed to list output devices: {}", listed.error().message());
    std::vector<AudioDevice> devices { { "default", "Default", true } };
    // The index is the device's place in this listing, counted from 0, not its place in the
    // answer: the first real device has index "0" but is the second entry, after "Default".
    for (std::size_t i = 0; i < listed->size(); ++i)
        devices.push_back({ std::to_string(i), (*listed)[i].name.value_or("Unknown"), false });
    return devices;
}

void play_test_sound(AudioCommandContext& context, std::string const& sound_type)
{
    if (sound_type != "start" && sound_type != "stop") {
        log::warn(kLogTarget, "Unknown sound type: {}", sound_type);
        return;
    }
    auto const theme = settings::get_settings(context.settings).sound_theme;
    // The last argument picks the sound: true for "stop", false for "start". When no file is
    // found, the command ends without a sound.
    auto const path = audio_feedback::sound_file_path({ context.resource_dir, context.app_data_folder }, theme, sound_type == "stop");
    if (path)
        audio_feedback::play_feedback_sound(context.settings, *path);
}

std::string get_selected_microphone(AudioCommandContext& context)
{
    return device_answer(settings::get_settings(context.settings).selected_microphone);
}

void set_selected_output_device(AudioCommandContext& context, std::string const& device_name)
{
    settings::update_settings(context.settings, [&](auto& s) { s.selected_output_device = device_setting(device_name); });
}

std::string get_selected_output_device(AudioCommandContext& context)
{
    return device_answer(settings::get_settings(context.settings).selected_output_device);
}

void set_clamshell_microphone(AudioCommandContext& context, std::string const& device_name)
{
    settings::update_settings(context.settings, [&](auto& s) { s.clamshell_microphone = device_setting(device_name); });
}

std::string get_clamshell_microphone(AudioCommandContext& context)
{
    return device_answer(settings::get_settings(context.settings).clamshell_microphone);
}

bool get_microphone_mode(AudioCommandContext& context) { return settings::get_settings(context.settings).always_on_microphone; }

// Without a manager the answer is false, so this can be asked before one exists.
bool is_recording(AudioCommandContext& context) { return context.manager && context.manager->is_recording(); }

CustomSounds check_custom_sounds(AudioCommandContext& context)
{
    auto const exists = [&](char const* kind) {
        if (!context.app_data_folder)
            return false;
        // The overload with an error code does not throw when the folder cannot be read; such a
        // file counts as absent.
        std::error_code error;
        return std::filesystem::exists(*context.app_data_folder / (std::string("custom_") + kind + ".wav"), error);
    };
    return { exists("start"), exists("stop") };
}

bool korvid_toggle_mic_mute()
{
    auto& muted = managers::audio::mic_muted();
    bool was = muted.load();
    // A failed exchange loads the current value into was, so the next try flips what is really
    // there. Two toggles at the same moment therefore both count, where a plain load and store
    // could lose one.
    while (!muted.compare_exchange_weak(was, !was)) { }
    // After the loop was holds the value this call replaced, so its opposite is what this call
    // stored, even if another thread has toggled since.
    bool const now = !was;
    log::info("korvid_app_lib::korvid", "Korvid: Mikrofon {}", now ? "stumm" : "wieder an");
    return now;
}

}
