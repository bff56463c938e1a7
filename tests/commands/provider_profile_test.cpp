/*
 * Checks the commands that edit post-processing providers, their keys and prompts, and the profile
 * stored under `korvid`. Each test sends page-style calls through the dispatcher, then reads the
 * result where it should have landed: the settings, the credential layer or the settings file.
 * Keys take a separate path from the other values: they go to the credential layer, and the page
 * gets only a mask, which it may send back unchanged. Several steps build on the state left by
 * earlier ones, so their order matters.
 */
#include "command_fixture.hpp"

#include "utils/clock.hpp"

namespace korvid::commands::testing {
namespace {

class ProviderCommands : public CommandFixture {
protected:
    CommandServices services() override
    {
        auto s = CommandFixture::services();
        s.clock = clock;
        return s;
    }
    // Holds time still, so the id made for a new prompt is known in advance: prompt_1700000000123.
    std::shared_ptr<utils::ManualClock> clock = std::make_shared<utils::ManualClock>(1700000000123);
};

TEST_F(ProviderCommands, ProvidersAreFoundByExactIdAndOnlyCustomIsEditable)
{
    // Stands for a provider that is not editable; the test relies on the first one in the list
    // being of that kind.
    auto const local = stored().post_process_providers.front();
    EXPECT_EQ(refusal("set_post_process_provider", { { "providerId", "Custom" } }), "Provider 'Custom' not found");
    EXPECT_EQ(refusal("change_post_process_base_url_setting", { { "providerId", local.id }, { "baseUrl", "http://x" } }),
        fmt::format("Provider '{}' does not allow editing the base URL", local.label));
    EXPECT_EQ(refusal("change_post_process_api_format_setting", { { "providerId", local.id }, { "apiFormat", "openai" } }),
        fmt::format("Provider '{}' does not allow changing the API format", local.label));
    // The format is rejected while the arguments are decoded. Only the part of the message that
    // names the key is checked.
    EXPECT_NE(refusal("change_post_process_api_format_setting", { { "providerId", "custom" }, { "apiFormat", "gemini" } })
                  .find("invalid args `apiFormat`"),
        std::string::npos);

    // An empty URL is a valid value for the custom provider and is stored as it is.
    ASSERT_TRUE(call("change_post_process_base_url_setting", { { "providerId", "custom" }, { "baseUrl", "" } }));
    ASSERT_TRUE(call("change_post_process_api_format_setting", { { "providerId", "custom" }, { "apiFormat", "anthropic" } }));
    // A model may be chosen even for a provider whose URL and format are fixed.
    ASSERT_TRUE(call("change_post_process_model_setting", { { "providerId", local.id }, { "model", "tiny" } }));
    ASSERT_TRUE(call("set_post_process_provider", { { "providerId", "custom" } }));
    auto const after = stored();
    auto const custom = std::find_if(after.post_process_providers.begin(), after.post_process_providers.end(),
        [](auto const& p) { return p.id == "custom"; });
    // Guards the dereferences below against a list without the custom provider.
    ASSERT_NE(custom, after.post_process_providers.end());
    EXPECT_EQ(custom->base_url, "");
    EXPECT_EQ(custom->api_format, settings::PostProcessApiFormat::Anthropic);
    EXPECT_EQ(after.post_process_models.at(local.id), "tiny");
    EXPECT_EQ(after.post_process_provider_id, "custom");
}

TEST_F(ProviderCommands, KeysGoToTheCredentialLayerTheMaskKeepsThemAndAnEmptyKeyRemovesThem)
{
    // Reads the key as the page sees it. The "?" fallback tells an entry that is absent from one
    // that is empty.
    auto shown = [&] { return (*call("get_app_settings"))["post_process_api_keys"].value("custom", "?"); };
    EXPECT_EQ(shown(), "");
    ASSERT_TRUE(call("change_post_process_api_key_setting", { { "providerId", "custom" }, { "apiKey", "sk-secret" } }));
    EXPECT_EQ(credentials->lookup("post_process_api_key:custom").value(), "sk-secret");
    // The settings file must not contain the typed key in any form that a plain text search would
    // find.
    EXPECT_EQ(korvid::testing::read_file(store->file_path()).find("sk-secret"), std::string::npos);
    EXPECT_EQ(shown(), settings::kStoredKeyMask) << "the page learns that a key is there, not the key";

    // Sending the mask back means "unchanged": the lookup still gives the typed key, and the mask
    // is not stored in its place.
    ASSERT_TRUE(call("change_post_process_api_key_setting", { { "providerId", "custom" }, { "apiKey", settings::kStoredKeyMask } }));
    EXPECT_EQ(credentials->lookup("post_process_api_key:custom").value(), "sk-secret");
    ASSERT_TRUE(call("change_post_process_api_key_setting", { { "providerId", "custom" }, { "apiKey", "" } }));
    EXPECT_EQ(credentials->lookup("post_process_api_key:custom").value(), std::nullopt);
    EXPECT_EQ(shown(), "");
    // A key for an unknown provider is refused, so no credential is filed under an id that nothing
    // uses.
    EXPECT_EQ(refusal("change_post_process_api_key_setting", { { "providerId", "nobody" }, { "apiKey", "k" } }),
        "Provider 'nobody' not found");
}

TEST_F(ProviderCommands, PromptsAreAddedUpdatedSelectedAndDeleted)
{
    auto const builtin = stored().post_process_prompts.front().id;
    EXPECT_EQ(refusal("delete_post_process_prompt", { { "id", builtin } }), "Cannot delete the last prompt");
    // With one prompt left, an unknown id gets the same refusal as the real one: the count is
    // checked before the id is looked up.
    EXPECT_EQ(refusal("delete_post_process_prompt", { { "id", "unknown" } }), "Cannot delete the last prompt");

    // Empty texts are accepted; the new prompt is told apart by its id.
    auto added = call("add_post_process_prompt", { { "name", "" }, { "prompt", "" } });
    ASSERT_TRUE(added);
    EXPECT_EQ(added->dump(), R"({"id":"prompt_1700000000123","name":"","prompt":""})");
    ASSERT_TRUE(call("update_post_process_prompt", { { "id", "prompt_1700000000123" }, { "name", "N" }, { "prompt", "P ${output}" } }));
    EXPECT_EQ(refusal("update_post_process_prompt", { { "id", "x" }, { "name", "" }, { "prompt", "" } }),
        "Prompt with id 'x' not found");
    EXPECT_EQ(refusal("set_post_process_selected_prompt", { { "id", "x" } }), "Prompt with id 'x' not found");
    // Selected on purpose before it is deleted, so that the deletion has to move the selection
    // back to the remaining prompt.
    ASSERT_TRUE(call("set_post_process_selected_prompt", { { "id", "prompt_1700000000123" } }));

    ASSERT_TRUE(call("delete_post_process_prompt", { { "id", "prompt_1700000000123" } }));
    auto const after = stored();
    ASSERT_EQ(after.post_process_prompts.size(), 1u);
    EXPECT_EQ(after.post_process_selected_prompt_id, builtin);
}

using ProfileCommands = CommandFixture;

TEST_F(ProfileCommands, ProfileIsSanitisedAndKeepsCustomWordsInStepWithTheDictionary)
{
    auto korvid = settings::to_json(stored().korvid);
    korvid["dictionary"] = "T";
    ASSERT_TRUE(call("update_korvid_settings", { { "korvid", korvid } }));
    // Puts T between two words that are not in the dictionary, so the next profile update shows
    // which words it moves and which it leaves alone.
    ASSERT_TRUE(call("update_custom_words", { { "words", { "A", "T", "B" } } }));
    // Only T is a plain term here. The comment line, the replacement line and the line of 55
    // letters must not turn up among the custom words.
    korvid["dictionary"] = "T\n# comment\nfoo -> bar\n" + std::string(55, 'x');
    // The first snippet has a blank trigger and is dropped. The second keeps the spaces around its
    // trigger, but its expansion is cut to the 4000 letters before the "ä", with no partial
    // character left behind.
    korvid["snippets"] = Json::array({ { { "trigger", "   " }, { "expansion", "dropped" } },
        { { "trigger", " mfg " }, { "expansion", std::string(4000, 'a') + "ä" } } });
    // Values above the range are lowered to its top instead of being refused: 120 becomes 50, and
    // 255 becomes 100.
    korvid["min_words_for_llm"] = 120;
    korvid["mic_sensitivity"] = 255;
    ASSERT_TRUE(call("update_korvid_settings", { { "korvid", korvid } }));
    auto after = stored();
    // The old term T is taken out of A, T, B, which leaves A, B; the new dictionary's T is then
    // added at the end.
    EXPECT_EQ(after.custom_words, (std::vector<std::string> { "A", "B", "T" }));
    ASSERT_EQ(after.korvid.snippets.size(), 1u);
    EXPECT_EQ(after.korvid.snippets[0].trigger, " mfg ");
    EXPECT_EQ(after.korvid.snippets[0].expansion, std::string(4000, 'a'));
    EXPECT_EQ(after.korvid.min_words_for_llm, 50u);
    EXPECT_EQ(after.korvid.mic_sensitivity, 100u);

    // A changed letter case replaces the old term at the end.
    korvid["dictionary"] = "t";
    ASSERT_TRUE(call("update_korvid_settings", { { "korvid", korvid } }));
    EXPECT_EQ(stored().custom_words, (std::vector<std::string> { "A", "B", "t" }));
}

TEST_F(ProfileCommands, TheCloudKeyInAProfileFollowsTheKeyRule)
{
    struct Case {
        char const* sent;
        std::optional<std::string> held;
        char const* shown;
    };
    // In order: a typed key is stored, the page's own read sent back keeps it, a new one
    // replaces it, an empty one (the page's Remove) removes it.
    Case const cases[] = {
        { "gsk-123", "gsk-123", settings::kStoredKeyMask },
        { settings::kStoredKeyMask, "gsk-123", settings::kStoredKeyMask },
        { "gsk-456", "gsk-456", settings::kStoredKeyMask },
        { "", std::nullopt, "" },
    };
    int round = 0;
    for (auto const& c : cases) {
        auto const name = "user " + std::to_string(++round);
        // Starts each round from what the page would have read, so the rest of the profile goes
        // back as it came.
        auto korvid = (*call("get_app_settings"))["korvid"];
        korvid["cloud_asr_api_key"] = c.sent;
        korvid["user_name"] = name; // another change in the same profile is stored as well
        ASSERT_TRUE(call("update_korvid_settings", { { "korvid", korvid } }));
        // An empty optional means that no key may be held any more, which differs from holding an
        // empty one.
        EXPECT_EQ(credentials->lookup("cloud_asr_api_key").value(), c.held) << c.sent;
        auto const page = *call("get_app_settings");
        EXPECT_EQ(page["korvid"]["cloud_asr_api_key"], c.shown) << c.sent;
        EXPECT_EQ(page["korvid"]["user_name"], name);
    }
    auto const text = korvid::testing::read_file(store->file_path());
    // Both typed keys share this prefix, so one search covers them.
    EXPECT_EQ(text.find("gsk-"), std::string::npos);
}

TEST_F(ProfileCommands, AnUnreadableProfileIsRefusedWhole)
{
    // A word where a number belongs makes the whole `korvid` argument fail. Only the start of the
    // message is compared; the detail after it is left open.
    auto const text = refusal("update_korvid_settings", { { "korvid", { { "min_words_for_llm", "many" } } } });
    EXPECT_EQ(text.rfind("invalid args `korvid` for command `update_korvid_settings`: ", 0), 0u) << text;
}

}
}
