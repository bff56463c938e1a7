#pragma once

// What the global shortcuts need of the rest of the application: the settings, the dictation
// coordinator, the action map's non-dictation actions with the application they act on, whether
// a recording runs, the event emitter, the notice store, the shell's global-shortcut service and the blocking pool, plus the entries
// that the shortcut subsystem keeps in the application's state (the key-hook state, the
// "initialised" mark). The assembled application owns one; tests build their own.

#include "actions/shortcut_action.hpp"
#include "events/event_emitter.hpp"
#include "settings/settings.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "utils/guarded.hpp"
#include "utils/task_runner.hpp"
#include "vesko-keys/listener/listener.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace korvid::notices {
class NoticeStore;
}

namespace korvid::shell {
class GlobalShortcutService;
}

namespace korvid::shortcut {

struct VeskoKeysState;

struct ShortcutApp {
    settings::SettingsStore* settings { nullptr };
    // The coordinator's sending end; absent until setup has created the coordinator.
    utils::Guarded<std::shared_ptr<transcription_coordinator::TranscriptionCoordinator>> coordinator;
    // The action map's entry for a binding id, or null, and the application its actions act on.
    std::function<actions::ShortcutAction const*(std::string_view binding_id)> action_for;
    std::shared_ptr<actions::DictationApp> dictation;
    std::function<bool()> is_recording;
    std::shared_ptr<events::EventEmitter> events;
    // Where a binding whose combination another program holds is reported; absent: only logged.
    std::shared_ptr<notices::NoticeStore> notices;
    shell::GlobalShortcutService* shell_shortcuts { nullptr };
    // Where the key-hook library's listener connects (the display; the session watcher).
    // Absent: $DISPLAY, with logind's changes when a system bus answers.
    std::function<vesko::keys::ListenerOptions()> key_hook_options;
    utils::TaskRunner* tasks { nullptr }; // the blocking pool, for the cancel binding's tasks
    // Whether the window with this label is still open; a key recording started from a window
    // ends when it goes away. Absent: windows are not watched.
    std::function<bool(std::string const& window_label)> window_open;

    // State entries: one key-hook state per run, and the mark that shortcuts were initialised.
    utils::Guarded<std::shared_ptr<VeskoKeysState>> vesko_keys_state;
    std::atomic<bool> shortcuts_initialized { false };
    // Key-recording loop threads still running; they end soon after the key-hook state does.
    std::atomic<int> recording_loops { 0 };

    ShortcutApp() = default;
    ShortcutApp(ShortcutApp const&) = delete;
    ShortcutApp& operator=(ShortcutApp const&) = delete;
    // Tears the key-hook state down and waits for the threads that reach back into the app.
    ~ShortcutApp();

    settings::AppSettings read_settings() const { return settings::get_settings(*settings); }
};

}
