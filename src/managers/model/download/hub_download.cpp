/*
 * Runs the attempts to fetch one file from the hub and falls back to mirrors when they are used
 * up. Each attempt gets its own client, child token, reporter and watchdog thread. The streams
 * feed the reporter, and the watchdog reads the same mutex-guarded state and cancels the attempt
 * when no bytes arrive for too long. The user's token tells a real cancel from such a stall.
 * Results are true for a file in place, false for a user cancel, and an error otherwise.
 */
#include "managers/model/download/hub_download.hpp"

#include "events/send.hpp"
#include "managers/model/model_info.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <limits>
#include <thread>

namespace korvid::managers::model::download {

namespace fs = std::filesystem;

namespace {

using Clock = SpeedTracker::Clock;
// Each entry of the table is the stream count of one attempt, so its length is also the number of
// attempts.
constexpr auto kAttempts = kHubAttemptStreams.size();

// No progress callback for longer than the limit: the attempt token is cancelled.
void stall_watchdog(HubProgressReporter const& reporter, utils::CancelToken const& attempt, DownloadTimings timings)
{
    auto const& state = reporter.state();
    // The wait doubles as the tick: it returns false after each interval and true once the token
    // fires, which is how the end of the attempt stops this thread.
    while (!attempt.wait_for(timings.hub_watchdog_tick)) {
        std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<double>>> report;
        Clock::time_point last_progress;
        {
            std::lock_guard lock(state->mutex);
            auto const now = Clock::now();
            // There is no speed before the first update, so nothing is reported until then. During
            // silence these reports let the shown rate follow the clock; they move last_emit but
            // not last_progress, so they cannot hide a stall.
            if (state->speed && now - state->last_emit >= timings.report_tick) {
                state->last_emit = now;
                report.emplace(state->downloaded, state->total, state->speed->sample(state->downloaded, now));
            }
            last_progress = state->last_progress;
        }
        if (report)
            reporter.emit(std::get<0>(*report), std::get<1>(*report), std::get<2>(*report));
        // Cancels the attempt's token, not the user's, and download_from_hub tells the two apart
        // by that.
        if (Clock::now() - last_progress > timings.hub_stall_limit) {
            attempt.cancel();
            return;
        }
    }
}

// Cuts off the fraction: 1500 ms gives 1.
long whole_seconds(std::chrono::milliseconds duration)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Tries the mirrors in order until one gives an outcome. An error moves on to the next, while
// success and a user cancel both end the search.
Result<bool> from_mirrors(DownloadContext const& context, HubDownloadPlaces const& places, DownloadTarget const& target,
    utils::CancelToken const& user_token, std::string const& hub_error)
{
    for (auto const& mirror : target.mirrors) {
        log::info(kLogTarget, "Falling back to mirror for {}: {}", target.label, mirror.url);
        // A lambda, so that TRY and the early returns end this mirror's turn and not the whole
        // function.
        auto attempt = [&]() -> Result<bool> {
            std::error_code error;
            fs::create_directories(places.models_dir, error);
            if (error)
                return Error(error.message());
            auto const final_path = places.models_dir / target.filename;
            auto const partial_path = places.models_dir / fmt::format("{}.partial", target.filename);
            // symlink_status does not follow links, so a link under the final name also counts as
            // present.
            if (fs::exists(fs::symlink_status(final_path, error)))
                return true;
            // A mirror is trusted by the digest alone, so a copy without one is never fetched.
            auto const sha256 = !mirror.sha256.empty() ? std::optional(mirror.sha256) : target.sha256;
            if (!sha256)
                return Error::format("no SHA-256 is known for {}; an unverified file is not installed", target.filename);
            // A size of 0 in the mirror entry means unknown and is passed as none. The user's
            // token is used directly, since the attempt's watchdog is gone by now.
            auto const cancelled = TRY(download_file(mirror.size > 0 ? std::optional(mirror.size) : std::nullopt,
                context, target, mirror.url, partial_path, user_token, FileDigest(*sha256)));
            if (cancelled) {
                log::info(kLogTarget, "Mirror download cancelled for: {}", target.label);
                return false;
            }
            // The final name appears after the verified download; both paths are in models_dir, so
            // this is a rename within one folder.
            fs::rename(partial_path, final_path, error);
            if (error)
                return Error(error.message());
            log::info(kLogTarget, "Mirror download of {} completed and verified ({})", target.filename,
                final_path.string());
            return true;
        };
        auto outcome = attempt();
        // Tests for a value, not for true: a cancel is the value false and must not lead to the
        // next mirror.
        if (outcome)
            return outcome.value();
        log::warn(kLogTarget, "Mirror download failed for {} from {}: {}", target.label, mirror.url,
            outcome.error().message());
    }
    return Error::format("Download failed from Hugging Face ({}) and {} mirror(s)", hub_error, target.mirrors.size());
}

}

HubProgressReporter::HubProgressReporter(DownloadTarget const& target, EmitEvent emit, DownloadTimings const& timings)
    : m_total_override(target.total_override)
    , m_model_id(target.model_id)
    , m_bytes_before(target.bytes_before)
    , m_emit(std::move(emit))
    , m_spacing(timings.report_spacing)
    , m_state(std::make_shared<HubProgressState>())
{
    auto const now = Clock::now();
    m_state->last_emit = now;
    // The stall clock starts here, so the wait for the hub's first answer counts towards the limit
    // as well.
    m_state->last_progress = now;
}

void HubProgressReporter::init(std::uint64_t size, std::string_view)
{
    std::lock_guard lock(m_state->mutex);
    m_state->total = size;
    m_state->downloaded = 0;
    // Without a speed tracker the next update is treated as the first one.
    m_state->speed.reset();
    m_state->last_progress = Clock::now();
}

void HubProgressReporter::update(std::uint64_t bytes)
{
    std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<double>>> report;
    {
        std::lock_guard lock(m_state->mutex);
        auto const now = Clock::now();
        m_state->last_progress = now;
        // The first update sets the baseline. When a download resumes at byte 700, it reports 700
        // with no rate, so bytes from an earlier run do not count as speed.
        if (!m_state->speed) {
            m_state->downloaded = bytes;
            m_state->speed.emplace(bytes);
            m_state->last_emit = now;
            report.emplace(m_state->downloaded, m_state->total, std::nullopt);
        } else {
            auto const sum = m_state->downloaded + bytes;
            // An unsigned sum smaller than one of its parts has wrapped around; the count then
            // stays at the maximum.
            m_state->downloaded = sum < bytes ? std::numeric_limits<std::uint64_t>::max() : sum;
            // A total of 0 means unknown and does not count as complete. A complete file is
            // reported at once, whatever the spacing, so that the last step is not lost.
            bool const complete = m_state->total != 0 && m_state->downloaded >= m_state->total;
            auto const since = now > m_state->last_emit ? now - m_state->last_emit : Clock::duration::zero();
            if (complete || since >= m_spacing) {
                m_state->last_emit = now;
                report.emplace(m_state->downloaded, m_state->total, m_state->speed->sample(m_state->downloaded, now));
            }
        }
    }
    // Sent after the lock is released, so a slow receiver does not hold up the other streams or
    // the watchdog.
    if (report)
        emit(std::get<0>(*report), std::get<1>(*report), std::get<2>(*report));
}

void HubProgressReporter::finish()
{
    std::uint64_t most = 0;
    {
        std::lock_guard lock(m_state->mutex);
        // The larger of the two serves as both numbers, so the end shows as full even without a
        // known total: total 0 and 500 bytes give 500 of 500.
        most = std::max(m_state->total, m_state->downloaded);
    }
    emit(most, most, std::nullopt);
}

void HubProgressReporter::emit(std::uint64_t downloaded, std::uint64_t total, std::optional<double> rate) const
{
    // Carries just the three fields the reporter copied from the real target; the rest keep their
    // defaults.
    DownloadTarget target;
    target.total_override = m_total_override;
    target.model_id = m_model_id;
    target.bytes_before = m_bytes_before;
    events::send_through<events::ModelDownloadProgress>(m_emit, compose_download_progress(target, downloaded, total, rate));
}

Result<bool> download_from_hub(DownloadContext const& context, HubDownloadPlaces const& places,
    DownloadTarget const& target, utils::CancelToken const& user_token)
{
    log::info(kLogTarget, "Downloading {} from {}@{} ({})", target.label, target.repo_id, target.revision,
        target.filename);
    std::string last_error;
    std::size_t attempt = 1;
    for (;; ++attempt) {
        auto const streams = kHubAttemptStreams[attempt - 1];
        log::info(kLogTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", attempt, kAttempts,
            target.label, streams);
        // The stream count is fixed when a client is built, so each attempt makes a new one. A
        // failure here is a matter of settings and returns without a retry or a mirror.
        auto client = HubClient::from_environment(places.cache_dirs(), streams, context.timings);
        if (client.is_error())
            return Error::format("Failed to init Hugging Face API: {}", client.error().message());

        // A fresh child each time, because the previous attempt's token has been cancelled by now.
        auto const attempt_token = user_token.child();
        HubProgressReporter reporter(target, context.emit, context.timings);
        // The thread uses the reporter and the token by reference, so it must be joined before
        // this pass of the loop ends.
        std::thread watchdog([&] { stall_watchdog(reporter, attempt_token, context.timings); });
        auto outcome = client->download(target.repo_id, target.revision, target.filename, reporter, attempt_token,
            target.sha256);
        attempt_token.cancel(); // ends the watchdog
        watchdog.join();

        if (outcome)
            return true;
        // The download reports a cancel for either token. If the user's has not fired, it was the
        // watchdog.
        bool const stalled = outcome.error().cancelled;
        if (stalled && user_token.is_cancelled()) {
            log::info(kLogTarget, "HF download cancelled for: {}", target.label);
            return false;
        }
        last_error = stalled ? fmt::format("transfer stalled: no progress for {}s",
                                   whole_seconds(context.timings.hub_stall_limit))
                             : outcome.error().message;
        // A stall on a single stream ends the attempts, as there is no lower count to fall back
        // to. Leaving on the last attempt also keeps the table lookup below in range.
        if ((stalled && streams == 1) || attempt == kAttempts || outcome.error().permanent)
            break;
        // Doubles each time: 2 units after attempt 1, 4 after attempt 2.
        auto const backoff_seconds = 1u << attempt;
        auto const next_streams = kHubAttemptStreams[attempt];
        if (stalled)
            log::warn(kLogTarget,
                "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} stream(s) in {}s",
                attempt, kAttempts, target.label, streams, next_streams, backoff_seconds);
        else
            log::warn(kLogTarget,
                "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} stream(s) in {}s",
                attempt, kAttempts, target.label, streams, last_error, next_streams, backoff_seconds);
        // The pause listens to the user's token, so a cancel does not have to wait for it to run
        // out.
        if (user_token.wait_for(context.timings.hub_backoff_unit * backoff_seconds)) {
            log::info(kLogTarget, "HF download cancelled for: {}", target.label);
            return false;
        }
    }

    log::error(kLogTarget, "HF download failed for {} after {} attempt(s): {}", target.label, attempt, last_error);
    if (target.mirrors.empty())
        return Error::format("Hugging Face download failed after {} attempt(s): {}", attempt, last_error);
    // Reached after a permanent refusal too, since a mirror is checked against its own digest or
    // the target's and does not depend on the hub's answer.
    return from_mirrors(context, places, target, user_token, last_error);
}

}
