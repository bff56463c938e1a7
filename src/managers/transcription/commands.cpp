/*
 * Changes one setting through the settings store, and answers a language query by reducing the
 * stored settings and the model's registry entry to plain values, from which
 * language_detection::language_status works out the result.
 */
#include "managers/transcription/commands.hpp"

namespace korvid::managers::transcription {

void set_model_unload_timeout(settings::SettingsStore& store, settings::ModelUnloadTimeout timeout)
{
    settings::update_settings(store, [timeout](settings::AppSettings& s) { s.model_unload_timeout = timeout; });
}

language_detection::LanguageStatus get_language_status(settings::SettingsStore& store, model::ModelManager const& models,
    std::string_view model_id)
{
    auto const settings = settings::get_settings(store);
    std::optional<language_detection::PolicyModel> model;
    if (auto info = models.get_model_info(model_id))
        model = language_detection::PolicyModel { info->supported_languages, info->supports_language_detection,
            info->supports_streaming };
    // The detection mode shrinks to a bool here: true for Always, false for any other mode.
    language_detection::LanguageSettings const language_settings { settings.selected_language, settings.spoken_languages,
        settings.language_detection == settings::LanguageDetectionMode::Always };
    // Only the presence of a detector path counts; the path itself goes no further.
    return language_detection::language_status(language_settings, model, models.language_detector_path().has_value(),
        detector_languages());
}

}
