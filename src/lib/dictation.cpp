/*
 * Wires the windowed application's parts into one dictation object and starts the coordinator
 * thread on it. Core managers and desktop access are filled in first, then callbacks that lead
 * back to the tray, overlay and shortcuts, and the thread starts last. A missing clipboard, window
 * system or data folder is logged and start-up goes on without it.
 */
#include "lib/dictation.hpp"

#include "events/send.hpp"
#include "actions/actions.hpp"
#include "lib/tray_icon.hpp"
#include "platform/focus/window_system.hpp"
#include "platform/wayland/session_layers.hpp"
#include "portable/portable.hpp"
#include "shortcut/handler.hpp"
#include "shortcut/shortcut.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace korvid {

namespace {

// Reuses `app.clipboard` when one exists and otherwise starts one and keeps it there; the window
// system is opened anew on each call. After a failure the matching member stays unset, and the
// output is still returned.
clipboard::TextOutput text_output(App& app)
{
    clipboard::TextOutput output;
    output.settings = app.core.settings.get();
    output.main_thread = &app.main_loop;
    output.input = app.core.input;
    if (!app.clipboard) {
        if (auto clipboard = platform::wayland::start_session_clipboard(); clipboard)
            app.clipboard = std::move(clipboard).value();
        else
            log::error(actions::kLogTarget, "The clipboard is not available, text cannot be pasted: {}", clipboard.error().message());
    }
    output.clipboard = app.clipboard;
    if (auto windows = platform::wayland::open_session_window_system(); windows)
        output.windows = std::shared_ptr<platform::focus::WindowSystem>(std::move(windows).value());
    else
        log::error(actions::kLogTarget, "The desktop's windows cannot be read, text cannot be pasted: {}", windows.error().message());
    return output;
}

}

void start_dictation_pipeline(App& app)
{
    auto dictation = std::make_shared<actions::DictationApp>();
    dictation->name = kAppId;
    // A borrowed pointer: `app.core` keeps ownership, so the store must not be replaced while
    // dictation can run.
    dictation->settings = app.core.settings.get();
    dictation->events = app.events;
    dictation->notices = app.core.notices;
    dictation->models = app.core.models;
    if (app.core.transcription)
        dictation->transcription = std::make_shared<managers::transcription::TranscriptionManager>(*app.core.transcription);
    dictation->recording = app.core.recording;
    if (app.core.history)
        dictation->history = std::make_shared<managers::history::HistoryManager>(*app.core.history);
    dictation->local_llm = app.core.local_llm;
    dictation->output = text_output(app);
    if (auto data = portable::app_data_dir(); data)
        dictation->data_folder = std::move(data).value();
    else
        log::warn(actions::kLogTarget, "No data folder for the transcription hook and the latency log: {}", data.error().message());
    dictation->resource_dir = app.resource_dir;

    dictation->tray = [&app](actions::TrayState state) { set_tray_icon_state(app, state); };
    // `create_recording_overlay` can return without setting `app.overlay`, for example when no
    // monitor holds the cursor, so each call tests it.
    dictation->show_overlay = [&app](overlay::OverlayMode state) {
        if (app.overlay)
            app.overlay->show_for_state(state);
    };
    dictation->hide_overlay = [&app] {
        if (app.overlay)
            app.overlay->hide_recording_overlay();
    };
    dictation->emit_recording_ready = [&app] { (void)events::send<events::RecordingReady>(*app.events); };
    // Tested when called, so shortcuts set up after this function are still found.
    dictation->sync_cancel_shortcut = [&app] {
        if (app.shortcuts)
            shortcut::sync_cancel_shortcut(*app.shortcuts);
    };

    // The thread lives as long as the process: the application is never destroyed.
    actions::start_coordinator(*dictation).detach();
    // Nothing in this function fills `dictation->coordinator` itself, so this read stays after
    // `start_coordinator`.
    app.coordinator = std::make_shared<transcription_coordinator::TranscriptionCoordinator>(*dictation->coordinator);
    app.dictation = std::move(dictation);
}

}
