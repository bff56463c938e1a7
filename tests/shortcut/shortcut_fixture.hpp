/*
 * Wires a ShortcutApp to a settings store, a coordinator and callbacks that the test controls, so
 * that shortcut code can run and its effects be read back. Input sent to the coordinator comes out
 * of inputs(), calls on an action come out of RecordingAction::calls(), and published events
 * collect in the shared RecordingEvents. The app holds raw pointers and callbacks into the
 * harness, so the harness must outlive every use of the app.
 */
#pragma once

// An application for the shortcut subsystem: settings in a temporary folder, the coordinator's
// channel read by the test, action-map entries that record their calls, and recorded events.

#include <gtest/gtest.h>

#include "actions/dictation_app.hpp"
#include "credentials/credential_store.hpp"
#include "shortcut/shortcut_app.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "support/english_environment.hpp"

#include <mutex>

namespace korvid::testing {

// start and stop are const in the interface, so the list and its mutex are mutable. The lock lets
// calls arrive on one thread while the test reads on another.
class RecordingAction final : public actions::ShortcutAction {
public:
    void start(actions::DictationApp&, std::string const& id, std::string const& key) const override { add("start " + id + " " + key); }
    void stop(actions::DictationApp&, std::string const& id, std::string const& key) const override { add("stop " + id + " " + key); }
    std::vector<std::string> calls()
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy made under the lock, so later calls cannot change what the test is
        // looking at.
        return m_calls;
    }

private:
    void add(std::string call) const
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
};

// Members are destroyed in reverse order: app goes first, while the store, actions and flag it
// refers to still exist, and the folder goes last, after the store that works in it.
struct ShortcutHarness {
    TempDir folder;
    std::unique_ptr<settings::SettingsStore> store;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    RecordingAction cancel_action;
    RecordingAction test_action;
    std::atomic<bool> recording { false };
    transcription_coordinator::TranscriptionCoordinator::Channel::Receiver coordinator;
    std::unique_ptr<shortcut::ShortcutApp> app;

    explicit ShortcutHarness(std::function<void(settings::AppSettings&)> const& change = {})
    {
        auto const environment = korvid::testing::english_environment();
        store = std::make_unique<settings::SettingsStore>(folder.path(),
            std::make_shared<credentials::MemoryCredentialStore>(), environment, std::chrono::milliseconds(1));
        // Applied before the app is built, so the app starts with the changed settings. An empty
        // function keeps the defaults.
        if (change)
            settings::update_settings(*store, change);
        auto [sender, receiver] = transcription_coordinator::TranscriptionCoordinator::Channel::make();
        coordinator = std::move(receiver);
        app = std::make_unique<shortcut::ShortcutApp>();
        app->settings = store.get();
        // Captured by reference so that the sender can be moved into the coordinator, while the
        // receiving end stays with the test.
        app->coordinator.with_locked([&sender = sender](auto& slot) {
            slot = std::make_shared<transcription_coordinator::TranscriptionCoordinator>(std::move(sender));
        });
        app->dictation = std::make_shared<actions::DictationApp>();
        app->action_for = [this](std::string_view id) -> actions::ShortcutAction const* {
            if (id == "cancel")
                return &cancel_action;
            if (id == "test")
                return &test_action;
            // Other ids, "transcribe" among them, have no action here.
            return nullptr;
        };
        app->is_recording = [this] { return recording.load(); };
        app->events = events;
    }

    void change(std::function<void(settings::AppSettings&)> const& change) { settings::update_settings(*store, change); }
    settings::AppSettings stored() { return settings::get_settings(*store); }

    // The coordinator inputs that arrive within `quiet` of each other.
    std::vector<transcription_coordinator::InputMessage> inputs(std::chrono::milliseconds quiet = std::chrono::milliseconds(300))
    {
        std::vector<transcription_coordinator::InputMessage> got;
        // The deadline starts again after each message, so quiet limits the gap and not the total:
        // with 300 ms, messages at 0, 250 and 500 ms are all collected. Other kinds of message are
        // dropped but also restart the wait.
        while (auto message = coordinator.recv_until(std::chrono::steady_clock::now() + quiet)) {
            if (auto* input = std::get_if<transcription_coordinator::InputMessage>(&*message))
                got.push_back(std::move(*input));
        }
        return got;
    }
};

}
