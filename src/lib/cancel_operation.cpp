#include "lib/cancel_operation.hpp"

#include "engine_supervisor/supervisor/supervisor.hpp"
#include "lib/main_window.hpp"
#include "lib/run.hpp"
#include "lib/tray_icon.hpp"
#include "utils/logging.hpp"

namespace korvid {

namespace {

// Takes the live stream's sender out of the feed; dropping it ends the live transcription.
void stop_live_sample_feed(managers::transcription::LiveFeedSlot& slot)
{
    std::optional<managers::transcription::LiveFeed> feed;
    {
        std::lock_guard lock(slot.mutex);
        feed = std::move(slot.feed);
        slot.feed.reset();
    }
    if (feed && feed->stop)
        feed->stop->store(true);
}

}

void cancel_current_operation(App& app)
{
    log::info(kAppLogTarget, "Initiating operation cancellation...");

    bool recording_was_active = false;
    // The manager moves its counters before it takes a lock, discards what was recorded and
    // closes an on-demand stream (at once, or idle-delayed with lazy_stream_close).
    if (auto const& recording = app.core.recording)
        recording_was_active = recording->cancel_recording();

    if (auto& transcription = app.core.transcription) {
        stop_live_sample_feed(*transcription->live_feed());
        engine_supervisor::cancel_in_flight(transcription->engine_state());
    }

    set_tray_icon_state(app, TrayIconState::Idle);
    hide_recording_overlay(app);

    if (auto& transcription = app.core.transcription)
        transcription->maybe_unload_immediately("cancellation");

    if (auto const coordinator = app.coordinator) {
        if (!coordinator->send(CoordinatorCancel { recording_was_active }))
            log::warn(kCoordinatorLogTarget, "Transcription coordinator channel closed");
    }
    log::info(kAppLogTarget, "Operation cancellation completed - returned to idle state");
}

}
