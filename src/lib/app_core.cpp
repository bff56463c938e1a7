/*
 * Builds the parts of the application core in order of dependency: the engine core, model
 * downloads, recording, then history with its transcription jobs if asked for, and last the local
 * language model and input simulation. Services created early reach the recording manager through
 * a shared slot that is filled once it exists. The first failure is returned at once, and the
 * parts built until then stay in `core`.
 */
#include "lib/app_core.hpp"

namespace korvid {

namespace transcription = managers::transcription;

Result<void> build_app_core(AppCore& core, AppCoreOptions options)
{
    // The recording manager comes after the transcription manager; until then nothing records.
    auto recording = std::make_shared<std::weak_ptr<managers::audio::AudioRecordingManager>>();
    transcription::TranscriptionServices services;
    // The slot holds a weak pointer, so the callback does not keep the manager alive. Before the
    // manager exists, and after it is gone, the answer is false, and the generation below is 0.
    services.is_recording = [recording] {
        auto manager = recording->lock();
        return manager && manager->is_recording();
    };
    services.recording_generation = [recording]() -> std::uint64_t {
        auto manager = recording->lock();
        return manager ? manager->recording_generation() : 0;
    };
    // Only the engine core's own options move; the rest is read below.
    TRY(build_engine_core(core, std::move(static_cast<EngineCoreOptions&>(options)), std::move(services)));
    core.downloads = std::make_shared<managers::model::download::ModelDownloader>(core.models);

    managers::audio::set_overlay_enabled(settings::get_settings(*core.settings).overlay_style != settings::OverlayStyle::None);
    if (!options.recording_options.resource_dir)
        options.recording_options.resource_dir = core.resource_dir;
    // The live sample sink comes from the transcription manager, so the engine core must be built
    // before this call.
    auto audio = managers::audio::AudioRecordingManager::create(*core.settings, core.events,
        [emitter = std::make_shared<managers::audio::MicLevelEmitter>(core.events)](std::vector<float> levels) {
            (*emitter)(std::move(levels));
        },
        core.transcription->live_sample_sink(), std::move(options.recording_options));
    if (!audio)
        return Error::format("Failed to initialize recording manager: {}", audio.error().message());
    // Once the slot is filled on the next line, the two callbacks above answer from the real
    // manager.
    core.recording = std::move(audio).value();
    *recording = core.recording;

    if (options.with_history) {
        auto history = managers::history::HistoryManager::create(
            managers::history::HistorySettings::from_store(*core.settings), *core.events);
        if (!history)
            return Error::format("Failed to initialize history manager: {}", history.error().message());
        core.history.emplace(std::move(history).value());
        // A damaged database does not stop the start; it leads to a warning and an empty history.
        if (auto const& aside = core.history->damaged_database()) {
            core.notices->raise_notice_without_overlay(notices::Notice { notices::NoticeCode::RecordingFailed, notices::NoticeLevel::Warning,
                notices::NoticeSource::Dictation,
                fmt::format("The history database could not be read and was moved to {}; a new, empty history was started.",
                    aside->string()) });
        }

        // The jobs point straight at the history inside `core.history`, so it must not be replaced
        // or reset while they run.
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
    // A configuration passed in through the options may lack an emitter; it then gets the core's.
    if (!llm_config.events)
        llm_config.events = core.events;
    core.local_llm = std::make_shared<local_llm::LocalLlm>(std::move(llm_config));
    core.input = std::make_shared<clipboard::input::InputSimulationState>();
    return {};
}

}
