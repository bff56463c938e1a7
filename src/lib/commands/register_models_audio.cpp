// Rows 100 to 131: models, then audio.

#include "lib/commands/registry.hpp"

#include "commands/audio/permission_commands.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace korvid::commands {

using managers::model::ModelManager;
using managers::transcription::TranscriptionManager;

// Downloads, deletions, activation and the rescan are registered with `blocking`, the lookups and
// the cancel with `bind`. Commands that may also involve the loaded model take
// `ModelsWithTranscription`, whose lookup fails unless both the model manager and the
// transcription control are there.
void register_models(Registry& r)
{
    auto const st = r.context();
    // A plain pointer into State, captured by the download commands. It owns nothing, so State has
    // to outlive the registered lambdas.
    auto* const models = &st->model_context;
    r.bind("get_available_models", [](Managed<ModelManager> manager) -> Result<Json> { return models::get_available_models(*manager); });
    r.bind("get_model_info", [](std::string id, Managed<ModelManager> manager) -> Result<Json> {
        return models::get_model_info(*manager, id);
    });
    // The unnamed `Managed<ModelManager>` parameter is not used in the body. It is there for its
    // lookup: without a model manager the call ends in a "state not managed" error before
    // `*models` is used. Removing it would remove that check; the detector download below relies
    // on the same thing.
    r.blocking("download_model", [models](std::string id, Managed<ModelManager>) { return models::download_model(*models, id); });
    r.blocking("download_language_detector", [models](Managed<ModelManager>) { return models::download_language_detector(*models); });
    r.bind("is_language_detector_downloaded",
        [](Managed<ModelManager> manager) { return models::is_language_detector_downloaded(*manager); });
    // Takes the wider context because the model to delete may be the one in use.
    // `delete_retired_model` below needs the model manager alone, so it also works without a
    // transcription manager.
    r.blocking("delete_model", [](std::string id, Managed<ModelsWithTranscription> context) {
        return models::delete_model(*context->context, id);
    });
    r.bind("get_retired_models", [](Managed<ModelManager> manager) { return models::get_retired_models(*manager); });
    r.blocking("delete_retired_model",
        [](std::string id, Managed<ModelManager> manager) { return models::delete_retired_model(*manager, id); });
    // Success here says that the request was passed on, not that a download was running or has
    // stopped. It uses `bind`, unlike the download it cancels.
    r.bind("cancel_download", [](std::string id, Managed<ModelManager> manager) -> Result<void> {
        models::cancel_download(*manager, id);
        return {};
    });
    r.blocking("set_active_model", [](std::string id, Managed<ModelsWithTranscription> context) {
        return models::set_active_model(*context->context, id);
    });
    // Answers the model selected in the settings, loaded or not. `get_transcription_model_status`
    // below asks the transcription manager for the model it holds now and answers nothing when
    // there is none, so the two can differ, for example before the first load.
    r.bind("get_current_model", [st]() -> Result<std::string> { return settings::get_settings(st->settings).selected_model; });
    r.bind("get_transcription_model_status",
        [](Managed<TranscriptionManager> manager) -> Result<std::optional<std::string>> { return manager->get_current_model(); });
    r.bind("is_model_loading", [](Managed<TranscriptionManager> manager) -> Result<bool> { return manager->is_loading(); });
    r.blocking("rescan_local_models", [](Managed<ModelManager> manager) { return models::rescan_local_models(*manager); });
}

// The commands reach the audio context in two ways. Those that take
// `Managed<audio::AudioCommandContext>` fail when there is no recording manager. Those that
// capture the `audio` pointer skip that check and go straight to the audio function, so moving a
// command from one form to the other changes what happens without a recorder.
void register_audio(Registry& r)
{
    auto const st = r.context();
    auto* const audio = &st->audio_context;
    // The store-first commands change the setting before the stream work; both are saved.
    auto saved = [st](Result<void> result) -> Result<void> {
        // The save comes before `TRY(result)` on purpose: the setting has already changed in
        // memory, and returning early would leave the file behind it. The stream's error takes
        // precedence. If the stream work fails and the save works, the caller gets the stream
        // error with the setting stored; if only the save fails, the caller gets the save error.
        auto save = sc::save_settings(st->settings);
        TRY(result);
        return save;
    };

    r.blocking("update_microphone_mode", [saved](bool always_on, Managed<audio::AudioCommandContext> recording) {
        return saved(audio::update_microphone_mode(*recording, always_on));
    }, kAudioTaskFailure);
    r.bind("get_microphone_mode", [audio]() -> Result<bool> { return audio::get_microphone_mode(*audio); });
    r.bind("get_windows_microphone_permission_status",
        [] { return audio::to_json(audio::get_windows_microphone_permission_status()); });
    r.bind("open_microphone_privacy_settings", [] { return audio::open_microphone_privacy_settings(); });
    // The return type is spelled out because `TRY` leaves with an error while the normal path
    // gives Json, and a lambda cannot deduce one type from two different ones.
    r.blocking("get_available_microphones", [audio]() -> Result<Json> {
        return audio::to_json(TRY(audio::get_available_microphones(*audio)));
    }, kAudioTaskFailure);
    r.blocking("set_selected_microphone", [saved](std::string name, Managed<audio::AudioCommandContext> recording) {
        return saved(audio::set_selected_microphone(*recording, name));
    }, kAudioTaskFailure);
    r.bind("get_selected_microphone", [audio]() -> Result<std::string> { return audio::get_selected_microphone(*audio); });
    r.blocking("get_available_output_devices", [audio]() -> Result<Json> {
        return audio::to_json(TRY(audio::get_available_output_devices(*audio)));
    }, kAudioTaskFailure);
    // Nothing is checked between setting the name and saving, so the only failure this command
    // reports is that of the save. `set_clamshell_microphone` below follows the same pattern.
    r.bind("set_selected_output_device", [st, audio](std::string name) {
        audio::set_selected_output_device(*audio, name);
        return sc::save_settings(st->settings);
    });
    r.bind("get_selected_output_device", [audio]() -> Result<std::string> { return audio::get_selected_output_device(*audio); });
    r.bind("play_test_sound", [audio](std::string sound) { audio::play_test_sound(*audio, sound); });
    r.bind("check_custom_sounds", [audio] {
        auto const sounds = audio::check_custom_sounds(*audio);
        return Json { { "start", sounds.start }, { "stop", sounds.stop } };
    });
    r.bind("set_clamshell_microphone", [st, audio](std::string name) {
        audio::set_clamshell_microphone(*audio, name);
        return sc::save_settings(st->settings);
    });
    r.bind("get_clamshell_microphone", [audio]() -> Result<std::string> { return audio::get_clamshell_microphone(*audio); });
    r.bind("is_recording", [audio] { return audio::is_recording(*audio); });
    r.blocking("get_microphone_channels",
        [audio](std::string name) { return audio::get_microphone_channels(*audio, name); }, kAudioTaskFailure);
    // Unlike the commands wrapped in `saved`, this one leaves at once when the change fails, so
    // nothing is written in that case. An absent channel is passed on as an empty optional rather
    // than replaced by a number here. The AirPods command below keeps the same order.
    r.blocking("set_selected_channel", [](std::optional<std::uint16_t> channel, Managed<audio::AudioCommandContext> recording) -> Result<void> {
        TRY(audio::set_selected_channel(*recording, channel));
        // `recording->settings` is the store State gave to the audio context when it was built, so
        // this writes the same settings as `st->settings` does elsewhere.
        return sc::save_settings(recording->settings);
    }, kAudioTaskFailure);
    r.blocking("change_airpods_mode_setting", [](bool enabled, Managed<audio::AudioCommandContext> recording) -> Result<void> {
        TRY(audio::change_airpods_mode_setting(*recording, enabled));
        return sc::save_settings(recording->settings);
    }, kAudioTaskFailure);
}

}
