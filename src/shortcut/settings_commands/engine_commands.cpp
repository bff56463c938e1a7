/*
 * Stores the accelerator and GPU device choices and lists the available accelerators. A change is
 * saved first and only then resets the engine state of the transcription manager, so a failed save
 * leaves the engine as it is.
 */
#include "shortcut/settings_commands/settings_commands.hpp"
#include "utils/json.hpp"

#include "engine_supervisor/supervisor/engine_shared.hpp"
#include "managers/transcription/engine_init.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace korvid::shortcut::settings_commands {

namespace {

// The next load uses the new choice, and a GPU that failed earlier in this run is tried again.
void reset_engine(SettingsCommandContext& context, std::string_view reason)
{
    // Without a manager there is no engine to reset; the setting is already saved by then.
    if (!context.transcription)
        return;
    context.transcription->request_reload();
    engine_supervisor::clear_gpu_unavailable(context.transcription->engine_state(), reason);
}

}

Result<void> change_transcribe_accelerator_setting(SettingsCommandContext& context,
    settings::TranscribeAcceleratorSetting accelerator)
{
    TRY(change_settings(context.settings, [&](settings::AppSettings& s) { s.transcribe_accelerator = accelerator; }));
    reset_engine(context, "the zidurododa.daz accelerator setting changed");
    return {};
}

Result<void> change_transcribe_gpu_device(SettingsCommandContext& context, std::optional<std::string> device)
{
    // The lambda moves device out, so it must not run more than once.
    TRY(change_settings(context.settings, [&](settings::AppSettings& s) { s.transcribe_gpu_device = std::move(device); }));
    reset_engine(context, "the zidurododa.daz GPU device setting changed");
    return {};
}

Json get_available_accelerators(SettingsCommandContext& context)
{
    // With no manager the list is built from nullopt in its place.
    if (!context.transcription)
        return managers::transcription::available_accelerators(std::nullopt).to_json();
    return managers::transcription::available_accelerators(*context.transcription).to_json();
}

}
