/*
 * Finds where the program's resources lie and assembles the engine core in dependency order. The
 * settings store comes first, then the event emitter and the notice store built on it, then the
 * resource folder, and last the two managers that are made from these. Later steps read members of
 * `core` that earlier ones set, so they cannot be reordered freely.
 */
#include "lib/engine_core.hpp"

#include "credentials/credential_store.hpp"
#include "platform/system/system.hpp"

namespace korvid {

namespace fs = std::filesystem;

std::optional<fs::path> executable_dir()
{
    auto const executable = platform::system::executable_path();
    if (!executable)
        return std::nullopt;
    return executable->parent_path();
}

fs::path resolve_resource_dir(fs::path const& executable_dir)
{
    std::error_code error;
    // The error_code overload does not throw: a missing or unreadable folder just counts as no.
    if (fs::is_directory(executable_dir / "resources", error))
        return executable_dir;
    // For `/usr/bin` this gives `/usr/share/korvid`; the path is normalised as text, without
    // following symlinks.
    auto const installed = (executable_dir / ".." / "share" / "korvid").lexically_normal();
    if (fs::is_directory(installed / "resources", error))
        return installed;
    return executable_dir;
}

Result<void> build_engine_core(EngineCore& core, EngineCoreOptions options, managers::transcription::TranscriptionServices services)
{
    auto store = options.open_settings ? options.open_settings()
                                       : settings::open_app_settings_store(credentials::open_platform_credential_store());
    if (!store)
        return store.error();
    core.settings = std::move(store).value();
    core.events = options.events ? options.events : std::make_shared<events::NullEventEmitter>();
    core.notices = options.notices ? options.notices : std::make_shared<notices::NoticeStore>(core.events);

    auto const executable_folder = executable_dir();
    core.resource_dir = options.resource_dir ? options.resource_dir
        : executable_folder                  ? std::optional(resolve_resource_dir(*executable_folder))
                                             : std::nullopt;
    auto models = managers::model::ModelManager::create(*core.settings, core.events,
        options.model_options ? std::move(*options.model_options)
                              : managers::model::ModelManagerOptions::from_process(core.resource_dir));
    if (!models)
        return Error::format("Failed to initialize model manager: {}", models.error().message());
    core.models = std::move(models).value();

    // These three replace whatever the caller put in `services`.
    services.events = core.events;
    services.notices = core.notices;
    services.resource_dir = core.resource_dir;
    // The constructor reports failure by throwing, unlike create() above, so it becomes a Result
    // here and `core.transcription` stays empty.
    try {
        core.transcription.emplace(*core.settings, core.models, std::move(services), std::move(options.transcription_options));
    } catch (std::exception const& error) {
        return Error::format("Failed to initialize transcription manager: {}", error.what());
    }
    return {};
}

}
