#pragma once

// The shortcut implementation on the key-hook library: one manager thread owns the library's
// `HotkeyManager` and the mapping between binding ids and hotkey ids; other threads reach it
// through a command channel and wait for its reply. Every hotkey event becomes a shortcut
// event on that thread. Key recording mode (the user interface recording a new combination)
// lives here too.

#include "shortcut/shortcut_app.hpp"
#include "utils/oneshot.hpp"
#include "vesko-keys/hotkey/poison_mutex.hpp"
#include "vesko-keys/listener/listener.hpp"

#include <optional>
#include <thread>
#include <variant>

namespace korvid::shortcut {

inline constexpr char kVeskoKeysLogTarget[] = "korvid_app_lib::shortcut::vesko_keys";
inline constexpr std::chrono::milliseconds kRecordingLoopWake { 10 };

using ManagerReply = utils::OneShot<Result<void>>;

struct ManagerCommand {
    struct Register {
        std::string binding_id;
        std::string hotkey;
        ManagerReply::Sender reply;
        // Refuse a combination another program holds instead of keeping it with a warning.
        bool refuse_taken { false };
    };
    struct Unregister {
        std::string binding_id;
        ManagerReply::Sender reply;
        bool suspending { false };
    };
    struct Shutdown { };
    // The library queued hotkey events: look at them now rather than at the next wake.
    struct EventsWaiting { };
    std::variant<Register, Unregister, Shutdown, EventsWaiting> command;
};
using CommandChannel = utils::Channel<ManagerCommand>;

struct VeskoKeysState {
    vesko::keys::PoisonableMutex<CommandChannel::Sender> command_sender;
    vesko::keys::PoisonableMutex<std::optional<std::thread>> manager_thread;
    vesko::keys::PoisonableMutex<std::unique_ptr<vesko::keys::KeyboardListener>> recording_listener;
    vesko::keys::PoisonableMutex<std::optional<std::string>> recording_binding_id;
    std::atomic<bool> recording_mode_active { false };
    // Moved on by every start and stop: a loop runs while it holds the generation of its start,
    // so a loop that has not yet noticed a stop never acts for the recording started after it.
    std::shared_ptr<std::atomic<std::uint64_t>> recording_generation { std::make_shared<std::atomic<std::uint64_t>>(0) };

    explicit VeskoKeysState(CommandChannel::Sender sender) : command_sender(std::move(sender)) {}
    ~VeskoKeysState(); // shuts the manager thread down and joins it
};

// The key-recording event's payload.
struct KeyRecordingEvent {
    std::vector<std::string> modifiers;
    std::optional<std::string> key;
    bool is_key_down { false };
    std::string hotkey_string;
};

namespace vesko_keys {

Result<void> init_shortcuts(ShortcutApp&);
std::shared_ptr<VeskoKeysState> state(ShortcutApp&);
// A combination another program holds still fires, but its keys reach that program too:
// kept with a warning, or refused when `refuse_taken` (a binding the user is choosing now).
Result<void> register_shortcut(VeskoKeysState&, settings::ShortcutBinding const&, bool refuse_taken = false);
// `suspending` keeps the notice about a taken combination: the binding comes back soon.
Result<void> unregister_shortcut(ShortcutApp&, settings::ShortcutBinding binding, bool suspending = false);
Result<void> validate_shortcut(std::string_view key_text);

// Key recording mode. It ends by itself after `kRecordingLimit`, and when the window that
// started it (when given) has gone, so system-wide keys never stream to a page indefinitely.
inline constexpr std::chrono::seconds kRecordingLimit { 60 };
Result<void> start_recording(ShortcutApp&, std::string binding_id, std::string window_label = {},
    std::chrono::milliseconds limit = kRecordingLimit);
Result<void> stop_recording(ShortcutApp&);
KeyRecordingEvent recording_event(vesko::keys::KeyEvent const&);
Json to_json(KeyRecordingEvent const&);

}

// Beside the payload type, where a typed send looks for its writer.
using vesko_keys::to_json;

}
