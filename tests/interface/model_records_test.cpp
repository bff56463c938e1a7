// The model commands' answers from a real model registry against their descriptions.

#include "interface/conformance.hpp"
#include "lib/interface/description.hpp"

#include "commands/models/model_commands.hpp"
#include "models/model_manager_fixture.hpp"

#include <gtest/gtest.h>

namespace korvid::interface {
namespace {

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class InterfaceModelRecords : public managers::model::testing_support::ModelManagerTest { };

TEST_F(InterfaceModelRecords, AvailableAndRetiredModelsFollowTheirDescriptions)
{
    auto const& types = interface_description().types;
    auto manager = create();
    ASSERT_NE(manager, nullptr);
    // Must exist before the table below is built, because the commands are run while its rows are
    // filled in.
    std::filesystem::create_directories(m_models / "moonshine-base");

    struct Case {
        std::string_view command;
        Json answer;
    };
    Case const cases[] = {
        { "get_available_models", commands::models::get_available_models(*manager) },
        { "get_retired_models", commands::models::get_retired_models(*manager) },
        { "get_model_info", commands::models::get_model_info(*manager, "small") },
    };
    for (auto const& c : cases) {
        auto const* command = find_command_description(c.command);
        ASSERT_NE(command, nullptr) << c.command;
        // An empty list conforms to any list type, so without this test the check could pass with
        // no model looked at.
        ASSERT_FALSE(c.answer.empty()) << c.command;
        // The answer is held against the value type of the command's own description, and the
        // faults are joined so that a failure shows all of them at once.
        auto const faults = testing::conformance_faults(c.answer, *command->result.value, types);
        std::string text;
        for (auto const& fault : faults)
            text += "\n  " + fault;
        EXPECT_TRUE(faults.empty()) << c.command << text;
    }
    // The registry holds models of every source kind the description names.
    std::set<std::string> sources;
    // A source is written either as a bare string or as an object keyed by its variant: {"Url":
    // ...} gives `Url`.
    for (auto const& model : commands::models::get_available_models(*manager))
        sources.insert(model["source"].is_string() ? model["source"].get<std::string>() : model["source"].begin().key());
    EXPECT_TRUE(sources.contains("Url") && sources.contains("HuggingFace")) << sources.size();
}

}
}
