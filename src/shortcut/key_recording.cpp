// Key recording mode: while the user interface records a new combination, every key goes to
// it as "vesko-keys-event" and the shortcuts stay quiet.

#include "shortcut/shortcut.hpp"

#include "events/send.hpp"
#include "shortcut/vesko_keys.hpp"
#include "utils/json.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "utils/logging.hpp"

#include <array>

namespace korvid::shortcut {

using namespace vesko::keys;

namespace {

constexpr char kNotActive[] = "vesko-keys is not the active keyboard implementation";

// The two sides have separate bits, so the recorder can tell a left key from a right one.
struct Family {
    std::string_view name;
    std::uint32_t left, right;
};
constexpr std::array<Family, 4> kFamilies { {
    { "ctrl", Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT },
    { "alt", Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT },
    { "shift", Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT },
    { "super", Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT },
} };

// Checks the setting as well as the state, because the state can exist while another
// implementation is chosen, and can be missing while this one is.
Result<std::shared_ptr<VeskoKeysState>> active_state(ShortcutApp& app)
{
    if (app.read_settings().keyboard_implementation != settings::KeyboardImplementation::VeskoKeys)
        return Error(kNotActive);
    auto state = vesko_keys::state(app);
    if (!state)
        return Error(kVeskoKeysStateMissing);
    return state;
}

// Limits that end a recording nobody stops. An empty `window_label` ties it to no window, leaving
// only the time limit.
struct RecordingBounds {
    std::chrono::steady_clock::time_point until;
    std::string window_label;
};

// The part of a stop after the generation has moved on.
Result<void> end_recording(ShortcutApp& app, VeskoKeysState& state)
{
    // The caller must have advanced `recording_generation` first, so that the loop does not run
    // this a second time.
    state.recording_mode_active = false;
    Result<void> result;
    if (auto slot = state.recording_listener.lock()) {
        // The slot stays locked while the listener is destroyed. The loop polls under the same
        // lock, so it cannot be reading from the listener at that moment.
        auto listener = std::move(**slot);
        listener.reset();
    } else {
        result = Error("Failed to lock recording_listener");
    }
    if (result) {
        if (auto slot = state.recording_binding_id.lock()) {
            (*slot)->reset();
            log::debug(kVeskoKeysLogTarget, "Stopped vesko-keys recording mode");
        } else {
            result = Error("Failed to lock recording_binding_id");
        }
    }
    // Runs even when a lock failed above; otherwise the shortcuts would stay suspended after the
    // recording.
    resume_all_shortcuts(app);
    return result;
}

// Runs on its own detached thread until its generation is over, the state is gone or a bound is
// reached. It uses `app` by reference, so `app` must outlive it.
void key_event_loop(ShortcutApp& app, std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t mine,
    RecordingBounds bounds)
{
    for (;;) {
        auto state = vesko_keys::state(app);
        if (generation->load() != mine || !state)
            break;
        bool const expired = std::chrono::steady_clock::now() >= bounds.until;
        bool const orphaned = !bounds.window_label.empty() && app.window_open && !app.window_open(bounds.window_label);
        if (expired || orphaned) {
            // Stops as the command does, so that the shortcuts come back; only while no stop
            // or newer start has taken the generation from this loop.
            auto expected = mine;
            // With `mine` at 5, the loop moves the counter to 6 and ends the recording itself. If
            // a stop has already made it 6, the exchange fails and the loop just leaves, so only
            // one side does the cleanup.
            if (generation->compare_exchange_strong(expected, mine + 1)) {
                log::info(kVeskoKeysLogTarget, "{}", expired ? "Key recording reached its time limit" : "Key recording's window has gone");
                if (auto stopped = end_recording(app, *state); !stopped)
                    log::warn(kVeskoKeysLogTarget, "Stopping the key recording: {}", stopped.error().message());
            }
            break;
        }
        std::optional<KeyEvent> event;
        // The lock covers one non-blocking read and is released before the sleep or the send, so a
        // stop does not have to wait for either.
        if (auto listener = state->recording_listener.lock(); listener && **listener)
            event = (**listener)->events().try_recv();
        if (!event) {
            // Sleeps only when the queue is empty, so a burst of keys is passed on without pauses.
            std::this_thread::sleep_for(kRecordingLoopWake);
            continue;
        }
        if (app.events) {
            auto sent = events::send<events::KeyRecording>(*app.events, vesko_keys::recording_event(*event));
            if (!sent)
                log::error(kVeskoKeysLogTarget, "Failed to emit key event: {}", sent.error().message());
        }
    }
    log::debug(kVeskoKeysLogTarget, "Recording loop ended");
    // The thread's last use of `app`. The count went up before the thread started, so zero means
    // that no loop still holds the reference.
    app.recording_loops.fetch_sub(1);
}

}

// Follows the order of `kFamilies`, whatever order the keys went down in. With left Ctrl, both
// Shifts and a key named "A", `hotkey_string` is "ctrl_left+shift+a", `key` is "a" and `modifiers`
// holds only "shift": a one-sided modifier appears just in the string.
KeyRecordingEvent vesko_keys::recording_event(KeyEvent const& event)
{
    KeyRecordingEvent out;
    std::vector<std::string> parts;
    for (auto const& family : kFamilies) {
        bool const left = event.modifiers.contains(family.left);
        bool const right = event.modifiers.contains(family.right);
        if (left && right) {
            out.modifiers.emplace_back(family.name);
            parts.emplace_back(family.name);
        } else if (left) {
            parts.push_back(std::string(family.name) + "_left");
        } else if (right) {
            parts.push_back(std::string(family.name) + "_right");
        }
    }
    // Fn is listed among the modifiers but does not become part of the hotkey text.
    if (event.modifiers.contains(Modifiers::FN))
        out.modifiers.emplace_back("fn");
    for (auto const& part : parts) {
        if (!out.hotkey_string.empty())
            out.hotkey_string += '+';
        out.hotkey_string += part;
    }
    // An event for a modifier alone may have no key; `key` then stays empty and the string ends
    // with the modifiers.
    if (auto key = key_from_number(event.key)) {
        out.key = audio_toolkit::text::to_lower(key_names(*key));
        if (!out.hotkey_string.empty())
            out.hotkey_string += '+';
        out.hotkey_string += *out.key;
    }
    out.is_key_down = event.is_key_down;
    return out;
}

Json vesko_keys::to_json(KeyRecordingEvent const& event)
{
    Json json = Json::object();
    json["modifiers"] = event.modifiers;
    json["key"] = event.key ? Json(*event.key) : Json(nullptr);
    json["is_key_down"] = event.is_key_down;
    json["hotkey_string"] = event.hotkey_string;
    return json;
}

Result<void> vesko_keys::start_recording(ShortcutApp& app, std::string binding_id, std::string window_label,
    std::chrono::milliseconds limit)
{
    // Returns before anything is suspended, so this failure needs no resume.
    auto state = TRY(active_state(app));
    // Done before the listener exists, so that the keys being recorded do not trigger actions.
    // From here on, errors must go through `fail`, which lifts the suspension again.
    suspend_all_shortcuts(app);
    auto fail = [&](Error error) -> Result<void> {
        resume_all_shortcuts(app);
        return error;
    };
    if (state->recording_mode_active)
        return fail(Error("Already recording"));
    auto options = app.key_hook_options ? app.key_hook_options() : ListenerOptions {};
    options.session_watcher = nullptr; // the recording needs no re-arming
    auto listener = start_listener(nullptr, std::move(options));
    if (!listener)
        return fail(Error::format("Failed to create keyboard listener: {}", listener.error().message()));
    {
        auto slot = state->recording_listener.lock();
        if (!slot)
            return fail(Error("Failed to lock recording_listener"));
        **slot = std::move(*listener);
    }
    {
        auto slot = state->recording_binding_id.lock();
        if (!slot)
            return fail(Error("Failed to lock recording_binding_id"));
        **slot = std::move(binding_id);
    }
    state->recording_mode_active = true;
    // `fetch_add` returns the old value: a counter at 4 becomes 5 and this loop owns 5. A later
    // stop or start moves it on, which ends the loop.
    auto const generation = state->recording_generation->fetch_add(1) + 1;
    app.recording_loops.fetch_add(1);
    RecordingBounds bounds { std::chrono::steady_clock::now() + limit, std::move(window_label) };
    // The counter is shared with the thread, so the loop can still compare generations after the
    // state itself has gone.
    std::thread([&app, counter = state->recording_generation, generation, bounds = std::move(bounds)] {
        key_event_loop(app, counter, generation, bounds);
    }).detach();
    log::debug(kVeskoKeysLogTarget, "Started vesko-keys recording mode");
    return {};
}

Result<void> vesko_keys::stop_recording(ShortcutApp& app)
{
    auto state = TRY(active_state(app));
    // Comes before the cleanup, so that a loop reaching its time limit now loses the exchange and
    // leaves the rest to this call.
    state->recording_generation->fetch_add(1);
    return end_recording(app, *state);
}

}
