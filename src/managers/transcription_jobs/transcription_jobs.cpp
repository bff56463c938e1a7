/*
 * Transcribes history entries one at a time on a single worker thread, which takes ids from a
 * priority queue and a standard queue. enqueue and cancel change the queues under m_mutex; the
 * worker moves an id into m_running, runs the job without the lock and passes the result to
 * finish_job. The busy flag of the transcription manager is set while the lock is held, so it
 * cannot be overwritten by an older state. Events, notices and tray syncs go out after the lock is
 * released.
 */
#include "managers/transcription_jobs/transcription_jobs.hpp"

#include "events/send.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <algorithm>
#include <exception>

namespace korvid::managers::transcription_jobs {

namespace {

using managers::transcription::JobOutcome;
using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;

char const* state_name(TranscriptionJobStatus::State state)
{
    switch (state) {
    case TranscriptionJobStatus::State::Queued: return "queued";
    case TranscriptionJobStatus::State::Running: return "running";
    case TranscriptionJobStatus::State::Finished: return "finished";
    case TranscriptionJobStatus::State::Failed: return "failed";
    }
    // Reached only by a value outside the enum, as each named state returns above.
    return "queued";
}

bool remove_all(std::deque<std::int64_t>& queue, std::int64_t id)
{
    auto const before = queue.size();
    // std::remove shifts the kept ids forward and erase cuts off the rest: [3, 7, 3] without 3
    // becomes [7], and the smaller size reports the removal.
    queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
    return queue.size() != before;
}

bool contains(std::deque<std::int64_t> const& queue, std::int64_t id)
{
    return std::find(queue.begin(), queue.end(), id) != queue.end();
}

}

Json TranscriptionJobStatus::to_json() const
{
    Json json { { "state", state_name(state) } };
    if (state == State::Running)
        json["percent"] = percent;
    if (state == State::Failed)
        json["error"] = error;
    return json;
}

Json TranscriptionJob::to_json() const { return Json { { "entry_id", entry_id }, { "status", status.to_json() } }; }

void emit_transcription_job(events::EventEmitter* events, std::int64_t entry_id, TranscriptionJobStatus const& status)
{
    if (!events)
        return;
    // A failed send is only logged, so it does not disturb the job being reported.
    if (auto sent = events::send<events::TranscriptionJobChanged>(*events, { entry_id, status }); !sent)
        log::error(kLogTarget, "Failed to emit transcription job event: {}", sent.error().message());
}

TranscriptionJobs::TranscriptionJobs(TranscriptionJobsServices services)
    : m_services(std::move(services))
{
    // queue_file_transcription reads the clock without a null test, so a default is set before the
    // object is handed out.
    if (!m_services.clock)
        m_services.clock = utils::system_clock();
}

Result<std::unique_ptr<TranscriptionJobs>> TranscriptionJobs::start(TranscriptionJobsServices services)
{
    std::unique_ptr<TranscriptionJobs> jobs(new TranscriptionJobs(std::move(services)));
    try {
        // The thread keeps a raw pointer. It stays valid because moving the unique_ptr does not
        // move the object, and the destructor joins the thread before the members go.
        jobs->m_thread = utils::spawn_named_thread(kThreadName, [raw = jobs.get()] { raw->worker(); });
    } catch (std::system_error const&) {
        return Error(kThreadStartFailedText);
    }
    return jobs;
}

TranscriptionJobs::~TranscriptionJobs()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep. Ids still queued are dropped without an event.
        m_shutdown = true;
        // The join below lasts until the running job returns, so that job is asked to stop first.
        if (m_running)
            m_running->first.cancel();
    }
    m_wake.notify_all();
    // Not joinable when start failed to create the thread.
    if (m_thread.joinable())
        m_thread.join();
}

bool TranscriptionJobs::busy_locked() const
{
    // The caller must hold m_mutex. The running job counts too, since its id has already left the
    // queue.
    return !m_priority_queue.empty() || m_running || !m_standard_queue.empty();
}

void TranscriptionJobs::enqueue(std::int64_t entry_id, bool priority)
{
    {
        std::lock_guard lock(m_mutex);
        // An id is queued or running at most once, and a repeated request changes nothing. A
        // priority request for an id that waits in the standard queue does not move it forward.
        if ((m_running && m_running->second == entry_id) || contains(m_priority_queue, entry_id)
            || contains(m_standard_queue, entry_id))
            return;
        (priority ? m_priority_queue : m_standard_queue).push_back(entry_id);
        m_services.transcription.set_busy(busy_locked());
    }
    emit_transcription_job(m_services.events.get(), entry_id, TranscriptionJobStatus::queued());
    if (m_services.request_tray_sync)
        m_services.request_tray_sync();
    // The worker is the only waiter, so waking one thread is enough.
    m_wake.notify_one();
}

void TranscriptionJobs::unload_when_idle()
{
    auto const& active = m_services.dictation_active;
    // A missing reader and an empty answer both count as no dictation; only a definite true holds
    // back the unload.
    auto const dictation = active ? active() : std::nullopt;
    if (dictation && *dictation)
        return;
    m_services.transcription.maybe_unload_immediately("background transcription");
}

void TranscriptionJobs::cancel(std::int64_t entry_id)
{
    bool removed = false, idle = false;
    {
        std::lock_guard lock(m_mutex);
        removed = remove_all(m_priority_queue, entry_id);
        // The call stands left of the || so that this queue is searched even if the first one held
        // the id.
        removed = remove_all(m_standard_queue, entry_id) || removed;
        // A running job is only signalled here. It stays in m_running until the worker sees it
        // return.
        if (m_running && m_running->second == entry_id)
            m_running->first.cancel();
        m_services.transcription.set_busy(busy_locked());
        idle = !busy_locked();
    }
    // For a running entry the worker does the rest, including the final event; an unknown id needs
    // nothing more.
    if (!removed)
        return;
    if (idle)
        unload_when_idle();
    if (m_services.request_tray_sync)
        m_services.request_tray_sync();
    // There is no state of its own for a cancelled entry, so it is reported as finished.
    emit_transcription_job(m_services.events.get(), entry_id, TranscriptionJobStatus::finished());
}

void TranscriptionJobs::worker()
{
    managers::transcription::JobContext context { m_services.transcription, m_services.history.get(),
        m_services.dictation_active, m_services.post_process, managers::transcription::postprocess_transcript, {},
        m_services.poll_interval, {} };
    for (;;) {
        std::int64_t entry_id = 0;
        utils::CancelToken cancel;
        {
            std::unique_lock lock(m_mutex);
            // The condition is tested before sleeping, so ids queued before the thread got here
            // are not missed, and a spurious wakeup just waits again.
            m_wake.wait(lock, [&] { return m_shutdown || !m_priority_queue.empty() || !m_standard_queue.empty(); });
            if (m_shutdown)
                return;
            // The standard queue is served only while the priority queue is empty: with 9 in the
            // priority queue and 1, 2 in the standard one, the order is 9, 1, 2. A running job is
            // not interrupted.
            auto& queue = m_priority_queue.empty() ? m_standard_queue : m_priority_queue;
            entry_id = queue.front();
            queue.pop_front();
            // Done in the same locked section as the pop, so enqueue still finds the id and
            // busy_locked stays true in between.
            m_running.emplace(cancel, entry_id);
        }
        emit_transcription_job(m_services.events.get(), entry_id, TranscriptionJobStatus::running(0));
        context.on_progress = [this, entry_id](std::uint32_t percent) {
            emit_transcription_job(m_services.events.get(), entry_id, TranscriptionJobStatus::running(percent));
        };

        // An exception that left the thread function would end the process, so each one becomes a
        // failed result; this text remains for those not derived from std::exception.
        Result<JobOutcome> result = Error("Transcription crashed: unknown panic");
        try {
            result = managers::transcription::run_transcription_job(context, entry_id, cancel);
        } catch (std::exception const& error) {
            result = Error::format("Transcription crashed: {}", error.what());
        } catch (...) {
        }

        bool queues_empty = false;
        {
            std::lock_guard lock(m_mutex);
            m_running.reset();
            m_services.transcription.set_busy(busy_locked());
            queues_empty = m_priority_queue.empty() && m_standard_queue.empty();
        }
        // Between two queued jobs the model is still needed, so unloading waits for the last one.
        if (queues_empty) {
            unload_when_idle();
            if (m_services.request_tray_sync)
                m_services.request_tray_sync();
        }
        finish_job(entry_id, result, cancel.is_cancelled());
    }
}

void TranscriptionJobs::finish_job(std::int64_t entry_id, Result<JobOutcome> const& result, bool cancelled)
{
    auto* events = m_services.events.get();
    auto const& notices = m_services.notices;
    if (!result) {
        // The error of a cancelled job is the expected outcome, so it raises no notice and shows
        // as finished.
        if (cancelled)
            return emit_transcription_job(events, entry_id, TranscriptionJobStatus::finished());
        auto const text = result.error().message();
        log::warn(kLogTarget, "Transcription of history entry {} failed: {}", entry_id, text);
        if (notices)
            notices->raise_notice(Notice { NoticeCode::FileTranscriptionFailed, NoticeLevel::Error, NoticeSource::File, text });
        return emit_transcription_job(events, entry_id, TranscriptionJobStatus::failed(text));
    }
    if (result.value().kind == JobOutcome::Kind::Stored && notices) {
        // The clear comes before the warning below, as it would otherwise remove that too.
        notices->clear(NoticeSource::File, notices::NoticeCodeFilter::any());
        if (result.value().post_process_failed)
            notices->raise_notice(Notice { NoticeCode::FilePostProcessFailed, NoticeLevel::Warning, NoticeSource::File,
                std::nullopt });
    }
    emit_transcription_job(events, entry_id, TranscriptionJobStatus::finished());
}

void retry_history_entry_transcription(TranscriptionJobs& jobs, std::int64_t id)
{
    jobs.enqueue(id, true);
}

void cancel_history_entry_transcription(TranscriptionJobs& jobs, std::int64_t id)
{
    jobs.cancel(id);
}

}
