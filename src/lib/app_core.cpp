#include "lib/app_core.hpp"
#include "platform/system/system.hpp"

#include "credentials/credential_store.hpp"

namespace korvid {

namespace fs = std::filesystem;
namespace transcription = managers::transcription;

std::optional<fs::path> executable_dir()
{
    auto const executable = platform::system::executable_path();
    if (!executable)
        return std::nullopt;
    return executable->parent_path();
}

Result<void> build_app_core(AppCore& core, AppCoreOptions options)
{
    auto store = options.open_settings ? options.open_settings()
                                       : settings::open_app_settings_store(credentials::open_platform_credential_store());
    if (!store)
        return store.error();
    core.settings = std::move(store).value();
    core.events = options.events ? options.events : std::make_shared<events::NullEventEmitter>();
    core.notices = options.notices ? options.notices : std::make_shared<notices::NullNoticeSink>();

    auto const resources = options.resource_dir ? options.resource_dir : executable_dir();
    auto models = managers::model::ModelManager::create(*core.settings, core.events,
        options.model_options ? std::move(*options.model_options) : managers::model::ModelManagerOptions::from_process(resources));
    if (!models)
        return Error::format("Failed to initialize model manager: {}", models.error().message());
    core.models = std::move(models).value();
    core.downloads = std::make_shared<managers::model::download::ModelDownloader>(core.models);

    transcription::TranscriptionServices services;
    services.events = core.events;
    services.notices = core.notices;
    services.resource_dir = resources;
    try {
        core.transcription.emplace(*core.settings, core.models, std::move(services), std::move(options.transcription_options));
    } catch (std::exception const& error) {
        return Error::format("Failed to initialize transcription manager: {}", error.what());
    }

    if (options.with_history) {
        auto history = managers::history::HistoryManager::create(
            managers::history::HistorySettings::from_store(*core.settings), *core.events);
        if (!history)
            return Error::format("Failed to initialize history manager: {}", history.error().message());
        core.history.emplace(std::move(history).value());
    }
    return {};
}

}
