#include "conformance.hpp"

#include "lib/interface/description.hpp"
#include "lib/interface/typescript.hpp"
#include "managers/model/download/download_events.hpp"
#include "managers/model/model_manager.hpp"
#include "settings/settings_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::interface {
namespace {

EventEntry const& plain_event(InterfaceDescription const& description, std::string_view name)
{
    for (auto const& event : description.plain_events) {
        if (event.name == name)
            return event;
    }
    throw std::out_of_range(std::string(name));
}

TEST(InterfacePlainEvents, WhatTheCoreWritesHasTheDescribedShape)
{
    auto const& description = interface_description();
    ASSERT_EQ(description.plain_events.size(), 20u);
    // None of them is one of the typed events.
    for (auto const& event : description.plain_events) {
        for (auto const& typed : description.events.entries())
            EXPECT_NE(typed.name, event.name);
    }

    managers::model::download::DownloadProgress progress { "base", 10, 100, 10.0, std::nullopt };
    managers::model::ModelStateEvent loaded { "loading_completed", "base", "Base", std::nullopt };
    managers::model::ModelStateEvent unloaded { "unloaded", std::nullopt, std::nullopt, std::nullopt };
    settings::AppSettings settings;
    struct Case {
        std::string_view name;
        Json payload;
    };
    Case const cases[] = {
        { managers::model::download::kDownloadProgressEvent, progress.to_json() },
        { managers::model::kModelStateChangedEvent, loaded.to_json() },
        { managers::model::kModelStateChangedEvent, unloaded.to_json() },
        { settings::kSettingsChangedEvent, settings::settings_changed_payload("debug_mode", settings).value() },
        { managers::model::kModelsUpdatedEvent, nullptr },
    };
    for (auto const& c : cases)
        EXPECT_THAT(testing::conformance_faults(c.payload, plain_event(description, c.name).payload, description.types), ::testing::IsEmpty())
            << c.name << " " << c.payload.dump();
    // A payload that lost a key is a fault.
    auto broken = progress.to_json();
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
        if (!command.setting)
            continue;
        ++named;
        auto const& argument = command.arguments.front();
        EXPECT_THAT(bindings, ::testing::HasSubstr("    " + *command.setting + ": " + typescript_type(argument.type) + ";\n"));
        EXPECT_THAT(bindings,
            ::testing::HasSubstr("    " + *command.setting + ": (value) => commands." + lower_camel_case(command.name) + "(value),\n"));
    }
    EXPECT_EQ(named, 56u);
    EXPECT_EQ(find_command_description("change_hold_threshold_ms_setting")->setting, "hold_threshold_ms");
    EXPECT_EQ(find_command_description("update_microphone_mode")->setting, "always_on_microphone");
    // A command that answers more than unit, or takes two values, stores no setting of the table.
    EXPECT_EQ(find_command_description("change_keyboard_implementation_setting")->setting, std::nullopt);
    EXPECT_EQ(find_command_description("change_post_process_model_setting")->setting, std::nullopt);
}

}
}
