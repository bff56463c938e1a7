// The model commands through the dispatcher, on a model manager over real folders.

#include "lib/commands/registration.hpp"
#include "models/model_manager_fixture.hpp"

#include <future>

namespace korvid::commands::testing {
namespace {

// Runs the commands over the model fixture's own manager, store and event sink, so an answer can
// be compared with what those objects hold.
class ModelCommands : public managers::model::testing_support::ModelManagerTest {
protected:
    void SetUp() override
    {
        models = create();
        ASSERT_TRUE(models);
        // No transcription manager is set, which is what the delete_model refusal below depends
        // on.
        CommandServices services;
        services.settings = m_store.get();
        services.events = m_sink;
        services.models = models;
        services.app_data_dir = [this]() -> Result<std::filesystem::path> { return m_data; };
        services.log_dir = [this]() -> Result<std::filesystem::path> { return m_data / "logs"; };
        services.open_path = [](std::filesystem::path const&) -> Result<void> { return {}; };
        dispatcher = make_command_dispatcher(std::move(services));
    }

    Result<Json> call(std::string name, Json arguments = nullptr)
    {
        // The callback refers to this local promise. Blocking on the future until the answer
        // arrives keeps it alive, whichever thread answers.
        std::promise<Result<Json>> promise;
        auto answer = promise.get_future();
        dispatcher->handle({ std::move(name), std::move(arguments), "main" },
            [&](Result<Json> result) { promise.set_value(std::move(result)); });
        return answer.get();
    }

    std::shared_ptr<managers::model::ModelManager> models;
    std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(ModelCommands, RegistryCommandsAnswerFromTheManager)
{
    auto available = call("get_available_models");
    ASSERT_TRUE(available) << available.error().message();
    ASSERT_TRUE(available->is_array());
    ASSERT_FALSE(available->empty());
    // An id taken from the list itself, so the test does not depend on a particular model being in
    // the registry.
    auto const id = (*available)[0]["id"].get<std::string>();
    EXPECT_EQ((*call("get_model_info", { { "modelId", id } }))["id"], id);
    // An unknown id is a successful answer of null, not an error.
    EXPECT_EQ(*call("get_model_info", { { "modelId", "no-such-model" } }), nullptr);
    EXPECT_EQ(*call("get_retired_models"), Json::array());
    EXPECT_EQ(*call("is_language_detector_downloaded"), false);
    // Nothing is being downloaded, and cancelling still succeeds.
    EXPECT_EQ(*call("cancel_download", { { "modelId", id } }), nullptr);
    EXPECT_EQ(*call("get_current_model"), stored_settings().selected_model);
    EXPECT_TRUE((*call("get_language_status", { { "modelId", id } })).contains("kind"));
    // The id is valid and decodes, so the refusal comes from the absent manager alone.
    EXPECT_EQ(call("delete_model", { { "modelId", id } }).error().message(),
        "state not managed for field `transcriptionManager` on command `delete_model`. You must call `.manage()` "
        "before using this command");
    EXPECT_EQ(call("get_model_info", Json::object()).error().message(),
        "invalid args `modelId` for command `get_model_info`: command get_model_info missing required key modelId");
}

}
}
