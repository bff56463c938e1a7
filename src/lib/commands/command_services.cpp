/*
 * Assembles the CommandServices that command bodies use from a core that is already set up.
 * Managers the core shares are passed on as shared pointers, while settings, transcription and
 * history become raw pointers that stay valid only as long as the core does. A private adapter
 * puts the core's job queue behind the interface the history commands expect. Hooks, shortcuts,
 * window callbacks and the input opener are not set here.
 */
#include "lib/commands/command_services.hpp"

#include "lib/app_core.hpp"
#include "managers/transcription_jobs/transcription_jobs.hpp"
#include "platform/input/input_simulator.hpp"

namespace korvid::commands {

namespace {

// The history commands' view of the core's background transcription queue.
class CoreJobQueue final : public history::TranscriptionJobQueue {
public:
    explicit CoreJobQueue(managers::transcription_jobs::TranscriptionJobs& jobs) : m_jobs(jobs) {}

    void enqueue(std::int64_t id, bool retry) override { m_jobs.enqueue(id, retry); }
    void cancel(std::int64_t id) override { m_jobs.cancel(id); }
    Result<managers::history::HistoryEntry> queue_file_transcription(std::string const& path) override
    {
        return managers::transcription_jobs::queue_file_transcription(m_jobs, path);
    }

private:
    // Borrowed, not owned: the queue must outlive every shared copy of this adapter.
    managers::transcription_jobs::TranscriptionJobs& m_jobs;
};

}

CommandServices CommandServices::from_core(AppCore& core)
{
    CommandServices services;
    services.settings = core.settings.get();
    services.events = core.events;
    services.notices = core.notices;
    services.models = core.models;
    services.downloads = core.downloads;
    // Tested before `&*`, because dereferencing an empty holder is undefined; an empty one becomes
    // null.
    services.transcription = core.transcription ? &*core.transcription : nullptr;
    services.recording = core.recording;
    services.history = core.history ? &*core.history : nullptr;
    services.local_llm = core.local_llm;
    if (core.jobs)
        services.jobs = std::make_shared<CoreJobQueue>(*core.jobs);
    services.input = core.input;
    // Requires `core.settings` to be set, since it is dereferenced here.
    auto const process = app::process_app_context(*core.settings);
    services.app_data_dir = process.app_data_dir;
    services.log_dir = process.log_dir;
    services.open_path = process.open_path;
    services.resource_dir = executable_dir();
    return services;
}

}
