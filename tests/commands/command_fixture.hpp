/*
 * Gives the command tests a complete application side in a temporary folder and a blocking way to
 * call commands. SetUp builds the key store, the settings store and the history before it makes
 * the dispatcher, because the services point into them. A derived fixture overrides services() to
 * swap single parts. Calls pass through JSON text and wait for the callback's answer, while window
 * hooks and opened folders are only noted for later checks.
 */
#pragma once

// A real data folder (settings store, history database, recordings) behind the real dispatcher;
// commands are called by name with camelCase arguments and their answers awaited.

#include "credentials/credential_store.hpp"
#include "lib/commands/registration.hpp"
#include "managers/history/history_manager.hpp"
#include "settings/settings_fixtures.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvid::commands::testing {

using korvid::testing::TempDir;

// What the shell's side of the settings commands was asked to do.
class RecordingHooks final : public shortcut::settings_commands::AppHooks {
public:
    // Notes the theme by its stored name, so tests compare the same word that the settings file
    // holds.
    void apply_window_theme(settings::Theme theme) override { note("theme " + std::string(settings::stored_name(theme))); }
    void apply_autostart_setting(bool enabled) override { note(enabled ? "autostart on" : "autostart off"); }
    void request_tray_sync() override { note("tray sync"); }
    void schedule_overlay_update() override { note("overlay update"); }
    void set_tray_visibility(bool visible) override { note(visible ? "tray shown" : "tray hidden"); }
    Json window_info() override { note("window info"); return Json::object(); }
    // Succeeds without noting which value was asked for, so a test can see that the call was made
    // but not with what.
    Result<void> set_translucency(settings::Translucency) override { note("translucency"); return {}; }
    Result<void> open_transparency_settings() override { note("transparency settings"); return {}; }

    std::vector<std::string> calls() const
    {
        // Copies the list under the lock, so a test can compare it while a command may still be
        // adding notes.
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void note(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        credentials = std::make_shared<credentials::MemoryCredentialStore>();
        store = std::make_unique<settings::SettingsStore>(data.path(), credentials, korvid::testing::test_environment());
        auto created = managers::history::HistoryManager::create_in(data.path(),
            managers::history::HistorySettings::from_store(*store), *events);
        // A failed assertion here ends SetUp before value() is taken, and googletest then leaves
        // out the test body.
        ASSERT_TRUE(created) << created.error().message();
        history.emplace(std::move(created).value());
        (void)settings::get_settings(*store);
        // The settings are read once and written out before a dispatcher exists, so an unwritable
        // folder fails here and not in the middle of a command.
        ASSERT_TRUE(store->flush());
        // services() is virtual and is called from SetUp, not from a constructor, so an override
        // in a derived fixture already applies.
        dispatcher = make_command_dispatcher(services());
    }

    virtual CommandServices services()
    {
        CommandServices s;
        // A raw pointer, like the history below: the fixture keeps ownership, and both must be
        // built before this function is called.
        s.settings = store.get();
        s.events = events;
        s.history = &*history;
        s.hooks = hooks;
        s.app_data_dir = [this]() -> Result<std::filesystem::path> { return data.path(); };
        s.log_dir = [this]() -> Result<std::filesystem::path> { return data / "logs"; };
        s.open_path = [this](std::filesystem::path const& path) -> Result<void> {
            std::lock_guard lock(opened_mutex);
            // The path is noted before the failure is looked at, so attempts that fail also appear
            // in the list.
            opened.push_back(path);
            if (opener_failure)
                return Error(*opener_failure);
            return {};
        };
        return s;
    }

    // Calls the command as the page of `window` would and waits for its answer. The arguments
    // travel as text, as from a page.
    Result<Json> call(std::string name, Json arguments = nullptr, std::string window = "main")
    {
        // Writing and re-reading the text leaves only what JSON can carry, so a command sees its
        // numbers as the parser typed them and not as the test wrote them.
        arguments = json::parse(json::dump(arguments)).value();
        // The callback holds its own share of the promise, so an answer arriving after the time
        // limit doesn't touch a destroyed object.
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto answer = promise->get_future();
        dispatcher->handle({ std::move(name), std::move(arguments), std::move(window) },
            [promise](Result<Json> result) { promise->set_value(std::move(result)); });
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return Error("no answer within 30 s");
        return answer.get();
    }

    // The error text of a call that must fail.
    std::string refusal(std::string name, Json arguments = nullptr, std::string window = "main")
    {
        auto result = call(std::move(name), std::move(arguments), std::move(window));
        // Returns the unexpected answer as text, so a failed comparison shows what the command did
        // instead of refusing.
        if (result)
            return "unexpected success: " + result->dump();
        return result.error().message();
    }

    // Asks the store object, whereas stored_file() below reads the disk; a test can compare both
    // to see whether a change was really written.
    settings::AppSettings stored() { return settings::get_settings(*store); }

    // The "settings" member of the file on disk.
    Json stored_file()
    {
        return json::parse(korvid::testing::read_file(store->file_path())).value()["settings"];
    }

    // Declared first and so destroyed last: the folder is still there while the store and the
    // history close.
    TempDir data;
    std::shared_ptr<credentials::MemoryCredentialStore> credentials;
    std::unique_ptr<settings::SettingsStore> store;
    std::shared_ptr<korvid::testing::RecordingEvents> events = std::make_shared<korvid::testing::RecordingEvents>();
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    // Optional because the manager can only be created in SetUp, after the store from which it
    // takes its settings.
    std::optional<managers::history::HistoryManager> history;
    std::unique_ptr<CommandDispatcher> dispatcher;

    std::mutex opened_mutex;
    std::vector<std::filesystem::path> opened;
    std::optional<std::string> opener_failure;
};

}
