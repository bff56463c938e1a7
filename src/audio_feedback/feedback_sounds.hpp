#pragma once
// The start and stop sounds of a dictation. The output device is opened once on the thread
// "korvid-sound-output" and stays open between sounds; each sound is decoded on the asking
// thread and played there. Every wait is bounded: a missing file or an unreachable server is a
// log line, never a stuck dictation.

#include "audio_toolkit/audio/speech_rate.hpp"
#include "settings/settings.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace korvid::audio_feedback {

inline constexpr char kLogTarget[] = "korvid_app_lib::audio_feedback";
inline constexpr char kSoundThreadName[] = "korvid-sound-output";

struct DecodedSound {
    std::uint32_t rate { audio_toolkit::audio::kSpeechSampleRate };
    std::uint16_t channels { 1 };
    std::vector<float> samples; // interleaved
};
// Decodes a sound file by its content.
using SoundDecoder = std::function<Result<DecodedSound>(std::filesystem::path const&)>;

struct SoundFolders {
    // The shipped resources ("resources/<theme>_start.wav" lies below it).
    std::optional<std::filesystem::path> resource_dir;
    // The user's own sounds; absent when the folder cannot be found.
    std::optional<std::filesystem::path> app_data_folder;
};

// The file of one sound of a theme; not checked for existence.
std::optional<std::filesystem::path> sound_file_path(SoundFolders const&, settings::SoundTheme, bool stop);

// Plays the file at the configured volume on the configured output; returns after it ended.
Result<void> play_sound_file(settings::SettingsStore&, std::filesystem::path const&, SoundDecoder const& = {});
// The same, logging a failure instead of returning it.
void play_feedback_sound(settings::SettingsStore&, std::filesystem::path const&, SoundDecoder const& = {});
// Returns at once; the sound plays on a thread of its own.
void play_feedback_sound_detached(settings::SettingsStore&, std::filesystem::path, SoundDecoder = {});
// Opens the configured output ahead of the first sound when feedback sounds are on.
void spawn_prewarm(settings::SettingsStore&);

}
