#pragma once

// The bodies of the commands that belong to the transcription manager; the command layer
// decodes their arguments and calls these.

#include "language_detection/policy.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace korvid::managers::transcription {

// Stores the setting; the idle watcher applies it at its next pass.
void set_model_unload_timeout(settings::SettingsStore&, settings::ModelUnloadTimeout);

// What the language settings mean for a model; an id the registry does not hold is a model
// without languages.
language_detection::LanguageStatus get_language_status(settings::SettingsStore&, model::ModelManager const&,
    std::string_view model_id);

}
