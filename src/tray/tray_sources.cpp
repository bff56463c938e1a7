/*
 * Collects one TrayInputs value by asking each source in turn; the settings are read first because
 * their selected model id decides whose language status is looked up.
 */
#include "tray/tray_sources.hpp"

#include "managers/transcription/commands.hpp"

namespace korvid::tray {

TrayInputs read_tray_inputs(TraySources const& sources)
{
    TrayInputs inputs;
    inputs.settings = settings::get_settings(*sources.settings);
    // An unset callback counts as false, since calling an empty std::function would throw.
    inputs.light_theme = sources.light_theme && sources.light_theme();
    inputs.notices = sources.notices->active();
    inputs.model_loaded = sources.model_loaded && sources.model_loaded();
    inputs.file_job_running = sources.file_job_running && sources.file_job_running();
    inputs.models = sources.models->get_available_models();
    if (sources.models->get_model_info(inputs.settings.selected_model))
        inputs.language_status = managers::transcription::get_language_status(*sources.settings, *sources.models,
            inputs.settings.selected_model);
    return inputs;
}

}
