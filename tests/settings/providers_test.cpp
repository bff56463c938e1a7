/*
 * Checks how a settings record's list of post-processing providers is brought in step with the
 * built-in ones. The tests start from the defaults, remove or alter entries in memory, run
 * migrate_post_process_providers and then look at both the record and the returned flag, which is
 * true when something changed. The provider list is inspected in place, while the API key and
 * model maps are checked by provider id beside it. Where log output matters, the capture is set up
 * before the call so that it sees the messages.
 */
#include "settings_fixtures.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::settings;

namespace {

// Gives the first entry with this id, so a later duplicate is never reached through it. The
// pointer leads into the vector itself: writes through it change the settings, and adding or
// erasing providers can invalidate it. An unknown id gives null, so callers that dereference at
// once need the id to be present.
PostProcessProvider* find(AppSettings& settings, std::string_view id)
{
    for (auto& provider : settings.post_process_providers) {
        if (provider.id == id)
            return &provider;
    }
    return nullptr;
}

// Keeps list order, so comparing the result pins positions as well as membership.
std::vector<std::string> ids(AppSettings const& settings)
{
    std::vector<std::string> found;
    for (auto const& provider : settings.post_process_providers)
        found.push_back(provider.id);
    return found;
}

}

TEST(ProviderMigration, DefaultsAreAlreadyCurrent)
{
    korvid::testing::LogCapture captured({ .target = settings::kLogTarget, .debug_mode = true });
    auto settings = get_default_settings(korvid::testing::test_environment());
    EXPECT_FALSE(migrate_post_process_providers(settings));
    EXPECT_EQ(captured.all_text(), "");
}

TEST(ProviderMigration, AppendsMissingBuiltInsAndTheirEntries)
{
    auto settings = get_default_settings(korvid::testing::test_environment());
    std::erase_if(settings.post_process_providers,
        [](auto const& p) { return p.id == "gemini" || p.id == "bedrock_mantle"; });
    // The last value sets supports_structured_output to true, which the final check relies on;
    // api_format keeps its default.
    settings.post_process_providers.push_back({ "legacy", "Legacy", "https://legacy.invalid", false, std::nullopt, true });
    // The two maps lose entries of different providers, so restoring one map cannot hide a gap in
    // the other.
    settings.post_process_api_keys.erase("gemini");
    settings.post_process_models.erase("bedrock_mantle");
    settings.post_process_api_keys["openai"] = "kept";

    EXPECT_TRUE(migrate_post_process_providers(settings));
    // Missing built-ins go to the end, after the user's own "legacy" entry, instead of back to
    // their former places.
    EXPECT_EQ(ids(settings), (std::vector<std::string> { "korvid_local", "openai", "zai", "openrouter", "anthropic", "groq",
                                 "cerebras", "custom", "legacy", "gemini", "bedrock_mantle" }));
    // at throws for an absent key, so this proves the entry was created as well as empty.
    EXPECT_EQ(settings.post_process_api_keys.at("gemini"), "");
    EXPECT_EQ(settings.post_process_models.at("bedrock_mantle"), "");
    EXPECT_EQ(settings.post_process_api_keys.at("openai"), "kept");
    EXPECT_TRUE(find(settings, "legacy")->supports_structured_output) << "providers not built in stay as they are";
}

TEST(ProviderMigration, BringsCapabilitiesInLineButKeepsUserChoices)
{
    korvid::testing::LogCapture captured({ .target = settings::kLogTarget, .debug_mode = true });
    auto settings = get_default_settings(korvid::testing::test_environment());
    find(settings, "anthropic")->api_format = PostProcessApiFormat::OpenAi;
    find(settings, "groq")->supports_structured_output = true;
    // For "custom" the format is the user's choice and survives, while structured output is still
    // reset to false.
    find(settings, "custom")->api_format = PostProcessApiFormat::Anthropic;
    find(settings, "custom")->supports_structured_output = true;
    find(settings, "openai")->label = "My OpenAI";
    find(settings, "openai")->base_url = "https://proxy.example/v1";
    // A second entry with a built-in id is left alone: only the first is brought in step.
    auto duplicate = *find(settings, "openai");
    // The duplicate is a copy, so the first "openai" entry keeps its own value.
    duplicate.supports_structured_output = false;
    settings.post_process_providers.push_back(duplicate);
    // Both models are emptied, but the results differ: "openai" is refilled with gpt-4.1-mini and
    // "groq" stays empty.
    settings.post_process_models["openai"] = "";
    settings.post_process_models["groq"] = "";

    EXPECT_TRUE(migrate_post_process_providers(settings));
    EXPECT_EQ(find(settings, "anthropic")->api_format, PostProcessApiFormat::Anthropic);
    EXPECT_FALSE(find(settings, "groq")->supports_structured_output);
    EXPECT_EQ(find(settings, "custom")->api_format, PostProcessApiFormat::Anthropic);
    EXPECT_FALSE(find(settings, "custom")->supports_structured_output);
    EXPECT_EQ(find(settings, "openai")->label, "My OpenAI");
    EXPECT_EQ(find(settings, "openai")->base_url, "https://proxy.example/v1");
    // No built-in is missing here, so nothing is appended and the last entry is still the
    // duplicate.
    EXPECT_FALSE(settings.post_process_providers.back().supports_structured_output);
    EXPECT_EQ(settings.post_process_models.at("openai"), "gpt-4.1-mini");
    EXPECT_EQ(settings.post_process_models.at("groq"), "");

    auto const debug = captured.messages(log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Updating api_format for provider 'anthropic' from OpenAi to Anthropic"),
        debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                  "Updating supports_structured_output for provider 'groq' from true to false"),
        debug.end());

    // The leftover duplicate and the empty "groq" model must not count as changes on a second run.
    EXPECT_FALSE(migrate_post_process_providers(settings)) << "a migrated record changes no more";

    // A model that is not empty is kept, even when it differs from the one filled in for an empty
    // entry.
    auto custom_model = get_default_settings(korvid::testing::test_environment());
    custom_model.post_process_models["openai"] = "gpt-5";
    EXPECT_FALSE(migrate_post_process_providers(custom_model));
    EXPECT_EQ(custom_model.post_process_models.at("openai"), "gpt-5");
}
