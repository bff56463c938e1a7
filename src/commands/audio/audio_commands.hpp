#pragma once
// The bodies of the audio device and microphone commands. The command layer registers them by
// name, decodes their camelCase arguments and runs the blocking ones on its task pool.

#include "managers/audio/audio_recording_manager.hpp"
#include "settings/settings.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvid::commands::audio {

struct AudioCommandContext {
    settings::SettingsStore& settings;
    std::shared_ptr<managers::audio::AudioRecordingManager> manager;
    // The process-wide capture back end when absent.
    std::shared_ptr<vesko::recorder::CaptureBackend> backend;
    // Where the user's own feedback sounds lie; absent when the folder cannot be found.
    std::optional<std::filesystem::path> app_data_folder;
    // Where the shipped "resources/" lie; absent when it cannot be found.
    std::optional<std::filesystem::path> resource_dir;
};

struct AudioDevice {
    std::string index;
    std::string name;
    bool is_default { false };
};
Json to_json(std::vector<AudioDevice> const&);

struct CustomSounds {
    bool start { false };
    bool stop { false };
};

// Blocking: they list devices or reach the stream.
Result<std::vector<AudioDevice>> get_available_microphones(AudioCommandContext&);
Result<void> set_selected_microphone(AudioCommandContext&, std::string const& device_name);
Result<std::uint16_t> get_microphone_channels(AudioCommandContext&, std::string const& device_name);
Result<void> set_selected_channel(AudioCommandContext&, std::optional<std::uint16_t> channel);
Result<void> update_microphone_mode(AudioCommandContext&, bool always_on);
Result<void> change_airpods_mode_setting(AudioCommandContext&, bool enabled);
Result<void> change_vad_backend_setting(AudioCommandContext&, settings::VadBackend);
Result<std::vector<AudioDevice>> get_available_output_devices(AudioCommandContext&);
// "start" or "stop" of the configured theme, whether or not feedback sounds are on; returns once
// the sound has ended. Any other text is a warning; it never fails.
void play_test_sound(AudioCommandContext&, std::string const& sound_type);

// Synchronous.
std::string get_selected_microphone(AudioCommandContext&);
void set_selected_output_device(AudioCommandContext&, std::string const& device_name);
std::string get_selected_output_device(AudioCommandContext&);
void set_clamshell_microphone(AudioCommandContext&, std::string const& device_name);
std::string get_clamshell_microphone(AudioCommandContext&);
bool get_microphone_mode(AudioCommandContext&);
bool is_recording(AudioCommandContext&);
CustomSounds check_custom_sounds(AudioCommandContext&);
// The new state; true is muted.
bool korvid_toggle_mic_mute();

}
