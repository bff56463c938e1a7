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

fs::path resolve_resource_dir(fs::path const& executable_dir)
{
    std::error_code error;
    if (fs::is_directory(executable_dir / "resources", error))
        return executable_dir;
    auto const installed = (executable_dir / ".." / "share" / "korvid").lexically_normal();
    if (fs::is_directory(installed / "resources", error))
        return installed;
    return executable_dir;
}

Result<void> build_app_core(AppCore& core, AppCoreOptions options)
{
    auto store = options.open_settings ? options.open_settings()
                                       : settings::open_app_settings_store(credentials::open_platform_credential_store());
    if (!store)
        return store.error();
    core.settings = std::move(store).value();
    core.events = options.events ? options.events : std::make_shared<events::NullEventEmitter>();
    core.notices = options.notices ? options.notices : std::make_shared<notices::NoticeStore>(core.events);

    auto const executable_folder = executable_dir();
    auto const resources = options.resource_dir ? options.resource_dir
        : executable_folder                     ? std::optional(resolve_resource_dir(*executable_folder))
                                                : std::nullopt;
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
    // The recording manager comes after the transcription manager; until then nothing records.
    auto recording = std::make_shared<std::weak_ptr<managers::audio::AudioRecordingManager>>();
    services.is_recording = [recording] {
        auto manager = recording->lock();
        return manager && manager->is_recording();
    };
    services.recording_generation = [recording]() -> std::uint64_t {
        auto manager = recording->lock();
        return manager ? manager->recording_generation() : 0;
    };
    try {
        core.transcription.emplace(*core.settings, core.models, std::move(services), std::move(options.transcription_options));
    } catch (std::exception const& error) {
        return Error::format("Failed to initialize transcription manager: {}", error.what());
    }

    managers::audio::set_overlay_enabled(settings::get_settings(*core.settings).overlay_style != settings::OverlayStyle::None);
    if (!options.recording_options.resource_dir)
        options.recording_options.resource_dir = resources;
    auto audio = managers::audio::AudioRecordingManager::create(*core.settings, core.events,
        [emitter = std::make_shared<managers::audio::MicLevelEmitter>(core.events)](std::vector<float> levels) {
            (*emitter)(std::move(levels));
        },
        core.transcription->live_sample_sink(), std::move(options.recording_options));
    if (!audio)
        return Error::format("Failed to initialize recording manager: {}", audio.error().message());
    core.recording = std::move(audio).value();
    *recording = core.recording;

    if (options.with_history) {
        auto history = managers::history::HistoryManager::create(
            managers::history::HistorySettings::from_store(*core.settings), *core.events);
        if (!history)
            return Error::format("Failed to initialize history manager: {}", history.error().message());
        core.history.emplace(std::move(history).value());
        if (auto const& aside = core.history->damaged_database()) {
            core.notices->raise(notices::Notice { notices::NoticeCode::RecordingFailed, notices::NoticeLevel::Warning,
                notices::NoticeSource::Dictation,
                fmt::format("The history database could not be read and was moved to {}; a new, empty history was started.",
                    aside->string()) });
        }

        managers::transcription_jobs::TranscriptionJobsServices jobs {
            .transcription = *core.transcription,
            // Not owning: the core keeps the history and stops the jobs before it.
            .history = std::shared_ptr<managers::history::HistoryManager const>(std::shared_ptr<void>(), &*core.history),
            .events = core.events,
            .notices = core.notices,
            .dictation_active = std::move(options.dictation_active),
            .request_tray_sync = std::move(options.request_tray_sync),
            .post_process = managers::transcription::no_post_processing,
            .clock = utils::system_clock(),
            .poll_interval = managers::history::kDictationPollInterval,
        };
        auto started = managers::transcription_jobs::TranscriptionJobs::start(std::move(jobs));
        if (!started)
            return started.error();
        core.jobs = std::move(started).value();
    }

    auto llm_config = options.local_llm_config ? std::move(*options.local_llm_config) : local_llm::LocalLlmConfig::from_process(core.events);
    if (!llm_config.events)
        llm_config.events = core.events;
    core.local_llm = std::make_shared<local_llm::LocalLlm>(std::move(llm_config));
    core.input = std::make_shared<clipboard::input::InputSimulationState>();
    return {};
}

}
