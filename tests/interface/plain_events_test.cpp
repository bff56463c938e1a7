/*
 * Compares what the program sends and renders with what the interface description promises. The
 * first test passes sample events through the typed send into a recording sink, finds each one's
 * described payload by name and runs the conformance check on what was recorded. The second
 * renders the TypeScript bindings and looks there for the lines of every command that is tied to a
 * setting. Both read the same shared description.
 */
#include "conformance.hpp"

#include "commands/models/model_commands.hpp"
#include "events/send.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "lib/interface/description.hpp"
#include "lib/interface/typescript.hpp"
#include "managers/model/download/download_events.hpp"
#include "managers/model/model_manager.hpp"
#include "notices/notice.hpp"
#include "overlay/overlay_events.hpp"
#include "settings/settings_changed.hpp"
#include "shortcut/vesko_keys.hpp"
#include "support/recording_sinks.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::interface {
namespace {

// The reference points into `description`, which must outlive it. An unknown name throws, which
// GoogleTest reports as a failed test, so an event sent without a description cannot slip by.
EventEntry const& plain_event(InterfaceDescription const& description, std::string_view name)
{
    for (auto const& event : description.plain_events) {
        if (event.name == name)
            return event;
    }
    throw std::out_of_range(std::string(name));
}

TEST(InterfacePlainEvents, WhatEachTypedSendWritesHasTheDescribedShape)
{
    auto const& description = interface_description();
    ASSERT_EQ(description.plain_events.size(), 20u);
    // None of them is one of the typed events.
    for (auto const& event : description.plain_events) {
        for (auto const& typed : description.events.entries())
            EXPECT_NE(typed.name, event.name);
    }

    using Send = std::function<Result<void>(events::EventEmitter&)>;
    namespace e = ::korvid::events;
    // Some of the senders below capture this and the notice by reference, so both must live until
    // the loop has run.
    settings::AppSettings settings;
    notices::Notice const notice { notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error, notices::NoticeSource::Model, "small" };
    // Wrapping each call in one function type lets payloads of different types share an array.
    // Events with optional parts appear twice, once filled and once empty, so both written forms
    // are checked. That makes 24 sends for 20 events, as four of them are sent twice.
    Send const sends[] = {
        [](auto& sink) { return e::send<e::MicLevel>(sink, { 0.25f, 0.1f, std::nanf("") }); },
        [](auto& sink) { return e::send<e::ModelDownloadProgress>(sink, { "base", 10, 100, 10.0, std::nullopt }); },
        [](auto& sink) { return e::send<e::ModelDownloadProgress>(sink, { "base", 10, 100, 10.0, 2.5e6 }); },
        [](auto& sink) { return e::send<e::ModelVerificationStarted>(sink, "base"); },
        [](auto& sink) { return e::send<e::ModelVerificationCompleted>(sink, "base"); },
        [](auto& sink) { return e::send<e::ModelDownloadComplete>(sink, "base"); },
        [](auto& sink) { return e::send<e::ModelDownloadFailed>(sink, { "HTTP 404", "base" }); },
        [](auto& sink) { return e::send<e::ModelDownloadCancelled>(sink, "base"); },
        [](auto& sink) { return e::send<e::ModelDeleted>(sink, "base"); },
        [](auto& sink) { return e::send<e::ModelsUpdated>(sink); },
        [](auto& sink) { return e::send<e::ModelStateChanged>(sink, { "loading_completed", "base", "Base", std::nullopt }); },
        [](auto& sink) { return e::send<e::ModelStateChanged>(sink, { "unloaded", std::nullopt, std::nullopt, std::nullopt }); },
        [&](auto& sink) { return e::send<e::SettingsChanged>(sink, settings::settings_changed("bindings", settings).value()); },
        [](auto& sink) { return e::send<e::ThemeChanged>(sink, settings::Theme::Dark); },
        [](auto& sink) { return e::send<e::LocalLlmProgress>(sink, { 1024.0, 4096.0 }); },
        [](auto& sink) { return e::send<e::LocalLlmChanged>(sink); },
        [](auto& sink) { return e::send<e::KeyRecording>(sink, { { "ctrl" }, "space", true, "ctrl+space" }); },
        [](auto& sink) { return e::send<e::KeyRecording>(sink, { {}, std::nullopt, false, "" }); },
        [](auto& sink) { return e::send<e::ShowOverlay>(sink, overlay::OverlayMode::LiveNotice); },
        [](auto& sink) { return e::send<e::HideOverlay>(sink); },
        [&](auto& sink) { return e::send<e::OverlayNotice>(sink, notice); },
        [](auto& sink) { return e::send<e::RecordingReady>(sink); },
        [](auto& sink) { return e::send<e::AppearanceChanged>(sink, { 125 }); },
        [](auto& sink) { return e::send<e::AppearanceChanged>(sink, { std::nullopt }); },
    };
    korvid::testing::RecordingEvents sink;
    for (auto const& send : sends)
        ASSERT_TRUE(send(sink));
    // Collects names, not sends, so the events sent twice count once.
    std::set<std::string> seen;
    for (auto const& sent : sink.events()) {
        seen.insert(sent.name);
        EXPECT_THAT(testing::conformance_faults(sent.payload, plain_event(description, sent.name).payload, description.types),
            ::testing::IsEmpty())
            << sent.name << " " << sent.payload.dump();
    }
    // An undescribed name would already have thrown, so equal sizes mean that every described
    // event was sent. A new plain event needs a sender in the array above.
    EXPECT_EQ(seen.size(), description.plain_events.size()) << "every plain event is sent once above";

    // A payload that lost a key is a fault.
    auto broken = e::payload_of<e::ModelDownloadProgress>({ "base", 10, 100, 10.0, std::nullopt });
    // Without this counter-example, the empty results above could also come from a checker that
    // never finds anything.
    broken.erase("total");
    EXPECT_THAT(testing::conformance_faults(broken, plain_event(description, "model-download-progress").payload, description.types),
        ::testing::Not(::testing::IsEmpty()));
}

TEST(InterfaceSettingTable, EveryRowThatNamesASettingIsInThePagesTable)
{
    auto const& description = interface_description();
    auto const bindings = render_typescript_bindings(description);
    std::size_t named = 0;
    for (auto const& command : description.commands) {
        // Commands that store no setting have no row in the pages' table.
        if (!command.setting)
            continue;
        ++named;
        // The first argument is the new value, so its type is also the type of the setting.
        auto const& argument = command.arguments.front();
        // Matched with indent and line ending, so the whole line must agree. The second line also
        // ties the setting to its command: `hold_threshold_ms` must call
        // `commands.changeHoldThresholdMsSetting(value)`.
        EXPECT_THAT(bindings, ::testing::HasSubstr("    " + *command.setting + ": " + typescript_type(argument.type) + ";\n"));
        EXPECT_THAT(bindings,
            ::testing::HasSubstr("    " + *command.setting + ": (value) => commands." + lower_camel_case(command.name) + "(value),\n"));
    }
    // Keeps the loop from passing on too few rows, or on none if the setting names were lost.
    EXPECT_EQ(named, 56u);
    // The setting cannot be worked out from the command's name: `update_microphone_mode` stores
    // `always_on_microphone`, so the description must state it.
    EXPECT_EQ(find_command_description("change_hold_threshold_ms_setting")->setting, "hold_threshold_ms");
    EXPECT_EQ(find_command_description("update_microphone_mode")->setting, "always_on_microphone");
    // A command that answers more than unit, or takes two values, stores no setting of the table.
    EXPECT_EQ(find_command_description("change_keyboard_implementation_setting")->setting, std::nullopt);
    EXPECT_EQ(find_command_description("change_post_process_model_setting")->setting, std::nullopt);
}

}
}
