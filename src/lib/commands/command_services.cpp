#include "lib/commands/command_services.hpp"

#include "lib/app_core.hpp"

namespace korvid::commands {

CommandServices CommandServices::from_core(AppCore& core)
{
    CommandServices services;
    services.settings = core.settings.get();
    services.events = core.events;
    services.notices = core.notices;
    services.models = core.models;
    services.downloads = core.downloads;
    services.transcription = core.transcription ? &*core.transcription : nullptr;
    services.recording = core.recording;
    services.history = core.history ? &*core.history : nullptr;
    auto const process = app::process_app_context(*core.settings);
    services.app_data_dir = process.app_data_dir;
    services.log_dir = process.log_dir;
    services.open_path = process.open_path;
    services.resource_dir = executable_dir();
    return services;
}

}
