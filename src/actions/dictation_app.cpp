/*
 * Carries the pipeline's side effects to whatever the application view has wired up (tray,
 * overlay, notice store, event sink, cancel binding) and skips the ones that are empty. The
 * overlay and cancel functions first write the shared start context's flags, then call the shell.
 * Overlay calls are posted to the main thread when the text output has one and run directly
 * otherwise. The remaining functions turn event values into names and JSON, and build the view of
 * the application that the clean-up works with.
 */
#include "actions/dictation_app.hpp"

#include "korvid/app_context/app_context.hpp"
#include "actions/events.hpp"
#include "events/send.hpp"
#include "notices/notice_store.hpp"
#include "settings/settings.hpp"
#include "utils/record_fields.hpp"
#include "utils/task_runner.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace korvid::actions {

std::string_view stored_name(StreamPhase phase) { return phase == StreamPhase::Listening ? "listening" : "working"; }

std::string_view stored_name(StreamWorkKind kind) { return kind == StreamWorkKind::Transcribing ? "transcribing" : "polishing"; }

Json to_json(StreamPhaseEvent const& event)
{
    return KORVID_WRITE_RECORD(KORVID_STREAM_PHASE_EVENT_FIELDS, event, fields::Form::Interface);
}

std::string_view stored_name(TranscriptionOutcome outcome)
{
    switch (outcome) {
    case TranscriptionOutcome::Typed: return "typed";
    case TranscriptionOutcome::Empty: return "empty";
    case TranscriptionOutcome::Silent: return "silent";
    case TranscriptionOutcome::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can point out a newly added outcome.
    return "failed";
}

Json to_json(TranscriptionCompleteEvent const& event)
{
    return KORVID_WRITE_RECORD(KORVID_TRANSCRIPTION_COMPLETE_EVENT_FIELDS, event, fields::Form::Interface);
}

utils::TaskRunner& DictationApp::pool() const { return runner ? *runner : utils::TaskRunner::blocking_pool(); }

settings::AppSettings DictationApp::read_settings() const { return settings::get_settings(*settings); }

void set_tray_state(DictationApp const& app, TrayState state)
{
    if (app.tray)
        app.tray(state);
}

void show_overlay_for_state(DictationApp const& app, overlay::OverlayMode state)
{
    // Returns before the flags are touched, so with the overlay turned off a start leaves them as
    // they were.
    if (app.read_settings().overlay_style == settings::OverlayStyle::None)
        return;
    start_context().OVERLAY_ACTIVE = true;
    start_context().OVERLAY_LIVE = overlay::is_live(state);
    if (!app.show_overlay)
        return;
    // The closure copies the callback and the mode instead of referring to `app`, so it stays
    // valid if it runs after this function has returned.
    if (app.output.main_thread)
        (void)app.output.main_thread->post([show = app.show_overlay, state] { show(state); });
    else
        app.show_overlay(state);
}

void hide_recording_overlay(DictationApp const& app)
{
    // The style setting is not consulted here, so an overlay shown before the user turned it off
    // is still taken down.
    start_context().OVERLAY_ACTIVE = false;
    start_context().OVERLAY_LIVE = false;
    if (!app.hide_overlay)
        return;
    if (app.output.main_thread)
        (void)app.output.main_thread->post([hide = app.hide_overlay] { hide(); });
    else
        app.hide_overlay();
}

void raise_notice(DictationApp const& app, notices::Notice const& notice)
{
    start_context().OVERLAY_ACTIVE = false;
    if (app.notices)
        app.notices->raise_notice(notice);
}

void raise_notice_without_overlay(DictationApp const& app, notices::Notice const& notice)
{
    if (app.notices)
        app.notices->raise_notice_without_overlay(notice);
}

void want_cancel_shortcut(DictationApp const& app, bool wanted)
{
    // Written before the callback runs, so a shortcut layer that reads the flag there sees the new
    // value.
    start_context().CANCEL_SHORTCUT_WANTED.exchange(wanted);
    if (app.sync_cancel_shortcut)
        app.sync_cancel_shortcut();
}

void emit_stream_phase(DictationApp const& app, StreamWorkKind kind)
{
    if (app.events)
        (void)events::send<events::StreamPhase>(*app.events, StreamPhaseEvent { StreamPhase::Working, kind });
}

cleanup::CleanupApp cleanup_app(DictationApp const& app)
{
    cleanup::ForegroundApp foreground;
    if (app.output.windows) {
        foreground = [output = app.output] {
            auto const context = app_context::foreground_app(output);
            return cleanup::TargetApp { context.process_name, context.window_title };
        };
    }
    // The settings pointer must be set, as it is dereferenced here. The language model goes in as
    // a raw pointer without a share in its ownership, so `app` has to keep it alive while the
    // result is in use.
    return cleanup::CleanupApp { *app.settings, app.local_llm.get(), std::move(foreground), app.cleanup_timings };
}

}
