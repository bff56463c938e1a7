/*
 * Runs the commands for listing, inspecting, switching and deleting models, and for retired
 * models, against a real manager on temporary folders. Loading and unloading go to a fake that
 * records the requests, and notices go to a recorder. Some commands take the manager alone, others
 * a context that bundles the manager with these helpers. A test calls a command and then compares
 * its answer with the stored settings, the files on disk, the fake's records and the announced
 * events.
 */
#include "commands/models/model_commands.hpp"
#include "events/event_names.hpp"
#include "utils/json.hpp"

#include "catalog/catalog.hpp"
#include "model_manager_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"

namespace korvid::commands::models {
namespace {

namespace fs = std::filesystem;
using managers::model::testing_support::ModelManagerTest;
using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;

// The transcription manager cannot run here; this stands in for its loading mark and loads.
class FakeTranscription : public TranscriptionControl {
public:
    bool is_file_job_running() const override { return file_job; }
    // Fails while the mark is set; otherwise it sets the mark and hands out a guard whose callback
    // clears it. The callback holds a plain pointer to this object, so the fake must outlive a
    // guard it has given out.
    Result<LoadingGuard> begin_loading() override
    {
        if (loading)
            return Error(managers::transcription::kLoadInProgressText);
        loading = true;
        return LoadingGuard([this] { loading = false; });
    }
    Result<void> load_model(std::string const& id) override
    {
        // The id is recorded before the failure is decided, so a load that fails still appears in
        // the list.
        loads.push_back(id);
        if (load_error)
            return Error(*load_error);
        return {};
    }
    Result<void> unload_model() override
    {
        ++unloads;
        return {};
    }

    // While this is true, both switching and deleting must refuse.
    bool file_job { false };
    bool loading { false };
    // Stays in force for later loads until a test resets it; empty means that loads succeed.
    std::optional<std::string> load_error;
    std::vector<std::string> loads;
    int unloads { 0 };
};

class ModelCommands : public ModelManagerTest {
protected:
    void SetUp() override
    {
        // The files must exist before the manager is created, because its first discovery reads
        // the folder. Two of them are the files of the built-in models "small" and "medium"; the
        // third matches no known model and is listed as a custom model with the id "mine".
        testing::write_file(m_models / "ggml-small.bin", "ggml");
        testing::write_file(m_models / "whisper-medium-q4_1.bin", "ggml");
        testing::write_file(m_models / "mine.gguf", "x");
        m_context.models = create();
        ASSERT_TRUE(m_context.models);
        // The context's downloader is left unset here, which decides what the download command
        // answers in these tests.
        m_context.transcription = m_transcription;
        m_context.notices = m_notices->store();
    }

    std::shared_ptr<FakeTranscription> m_transcription = std::make_shared<FakeTranscription>();
    std::shared_ptr<testing::RecordingNotices> m_notices = std::make_shared<testing::RecordingNotices>();
    ModelCommandContext m_context;
};

TEST_F(ModelCommands, ListAndInspectModels)
{
    auto const list = get_available_models(*m_context.models);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), m_context.models->get_available_models().size());
    EXPECT_EQ(list[0]["id"], m_context.models->get_available_models()[0].id);
    // Pins how many fields a model has in the JSON; a field added to or dropped from that form has
    // to change this count too.
    EXPECT_EQ(list[0].size(), 18u);

    EXPECT_TRUE(get_model_info(*m_context.models, "nope").is_null());
    auto const small = get_model_info(*m_context.models, "small");
    EXPECT_EQ(small["name"], "Whisper Small");
    EXPECT_EQ(small["is_downloaded"], true);
    EXPECT_EQ(get_model_info(*m_context.models, "mine")["source"], "Local");

    // Without a downloader the command fails even though the file of "small" is already on disk.
    EXPECT_EQ(download_model(m_context, "small").error().message(), "Model downloads are not available in this build");
}

TEST_F(ModelCommands, RetiredModelsAreListedAndDeletedByTheirFiles)
{
    auto& manager = *m_context.models;
    EXPECT_EQ(get_retired_models(manager), Json::array());

    // A folder with the retired model's name is enough to be listed, even with no file in it. The
    // reported size is therefore not measured on disk.
    fs::create_directories(m_models / "moonshine-base" / "inner");
    auto const list = get_retired_models(manager);
    auto const organisation = catalog::catalog_organisation(catalog::catalog());
    EXPECT_EQ(json::dump(list), R"([{"id":"moonshine-base","name":"Moonshine Base","size_mb":55,"replacement_repo":")"
            + organisation + R"(/moonshine-base-gguf"}])");

    // The finished, the partial and the extracting form of one retired model. Their names differ
    // from its id, so deletion has to map the id to its file names.
    testing::write_file(m_models / "giga-am-v3.int8.onnx", "x");
    testing::write_file(m_models / "giga-am-v3-int8.partial", "x");
    testing::write_file(m_models / "giga-am-v3-int8.extracting", "x");
    ASSERT_TRUE(delete_retired_model(manager, "gigaam-v3-e2e-ctc"));
    ASSERT_TRUE(delete_retired_model(manager, "moonshine-base"));
    for (auto const* gone : { "giga-am-v3.int8.onnx", "giga-am-v3-int8.partial", "giga-am-v3-int8.extracting", "moonshine-base" })
        EXPECT_FALSE(fs::exists(m_models / gone)) << gone;
    EXPECT_TRUE(fs::exists(m_models / "ggml-small.bin"));
    EXPECT_EQ(get_retired_models(manager), Json::array());

    // The capture has to exist before the call it observes. The error is returned to the caller
    // and also logged with a prefix that names the model.
    testing::LogCapture log;
    EXPECT_EQ(delete_retired_model(manager, "small").error().message(), "Not a retired model: small");
    EXPECT_TRUE(log.contains(log::Level::Error, "Retired model delete failed for small: Not a retired model: small",
        "korvid_app_lib::commands::models"))
        << log.all_text();
}

TEST_F(ModelCommands, LanguageDetectorIsDownloadedOnceItsFileIsThere)
{
    EXPECT_FALSE(is_language_detector_downloaded(*m_context.models));
    // No refresh follows the write: the answer comes from the disk at the time of the call.
    testing::write_file(m_models / catalog::catalog_language_detector()->filename, "GGUF");
    EXPECT_TRUE(is_language_detector_downloaded(*m_context.models));
}

TEST_F(ModelCommands, SwitchRefusesWithoutTouchingTheSelection)
{
    // A selection that differs from the requested ids, so that an early write to the settings
    // would show.
    change_settings([](auto& s) { s.selected_model = "medium"; });
    struct Case {
        char const* label;
        std::function<void(FakeTranscription&)> setup;
        std::string id;
        std::string error;
    };
    Case const cases[] = {
        { "file job", [](auto& t) { t.file_job = true; }, "small", "The model can't change while a file is transcribing" },
        { "load in progress", [](auto& t) { t.loading = true; }, "small", "Model load already in progress" },
        { "unknown", [](auto&) {}, "nope", "Model not found: nope" },
        { "not on disk", [](auto&) {}, "turbo", "Model not downloaded: turbo" },
    };
    for (auto const& c : cases) {
        // The cases share one fake, so the marks left by the case before are cleared first.
        m_transcription->file_job = false;
        m_transcription->loading = false;
        c.setup(*m_transcription);
        // Taken after the setup, because the right end state differs. For "load in progress" the
        // mark belongs to another load and must still be true; for the other cases it must be
        // false again.
        bool const was_loading = m_transcription->loading;
        auto const result = switch_active_model(m_context, c.id);
        ASSERT_TRUE(result.is_error()) << c.label;
        EXPECT_EQ(result.error().message(), c.error) << c.label;
        EXPECT_EQ(stored_settings().selected_model, "medium") << c.label;
        EXPECT_TRUE(m_transcription->loads.empty()) << c.label;
        EXPECT_EQ(m_transcription->loading, was_loading) << c.label; // the mark is released, or never taken
    }
    // A refusal is answered through the result alone; a notice is raised when a load was tried and
    // failed, as the next test shows.
    EXPECT_TRUE(m_notices->raised().empty());
}

TEST_F(ModelCommands, SwitchStoresLoadsOrRestores)
{
    change_settings([](auto& s) { s.selected_model = "medium"; });
    ASSERT_TRUE(switch_active_model(m_context, "small"));
    EXPECT_EQ(stored_settings().selected_model, "small");
    EXPECT_EQ(m_transcription->loads, std::vector<std::string> { "small" });
    EXPECT_FALSE(m_transcription->loading);

    // The switch to "medium" fails in the load, after which the settings must name "small" again,
    // the model selected before the call.
    m_transcription->load_error = "out of memory";
    auto const failed = switch_active_model(m_context, "medium");
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "out of memory");
    EXPECT_EQ(stored_settings().selected_model, "small");
    auto const raised = m_notices->raised();
    ASSERT_EQ(raised.size(), 1u);
    // The notice puts the model's display name before the message, while the returned error
    // carries the message alone.
    EXPECT_EQ(raised[0],
        (Notice { NoticeCode::ModelLoadFailed, NoticeLevel::Error, NoticeSource::Model, "Whisper Medium: out of memory" }));
    EXPECT_EQ(json::dump(to_json(raised[0])),
        R"({"code":"ModelLoadFailed","level":"error","source":"model","detail":"Whisper Medium: out of memory"})");

    // With immediate unloading the switch stores the selection and asks for no load. The load
    // error set above is still in force, so a load attempt would make this switch fail.
    change_settings([](auto& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately; });
    m_transcription->loads.clear();
    ASSERT_TRUE(switch_active_model(m_context, "medium"));
    EXPECT_EQ(stored_settings().selected_model, "medium");
    EXPECT_TRUE(m_transcription->loads.empty());
    auto const events = m_sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, ::korvid::events::ModelStateChanged::name);
    EXPECT_EQ(json::dump(events.back().payload),
        R"({"event_type":"selection_changed","model_id":"medium","model_name":"Whisper Medium","error":null})");
}

TEST_F(ModelCommands, DeleteUnloadsTheSelectedModelAndRemovesItsFiles)
{
    change_settings([](auto& s) { s.selected_model = "small"; });
    // The refusal has to come before anything is removed, so both the file and the selection are
    // checked afterwards.
    m_transcription->file_job = true;
    EXPECT_EQ(delete_model(m_context, "small").error().message(), "The model can't change while a file is transcribing");
    EXPECT_TRUE(fs::exists(m_models / "ggml-small.bin"));
    EXPECT_EQ(stored_settings().selected_model, "small");

    m_transcription->file_job = false;
    // An unfinished download of the same model must go together with the finished file.
    testing::write_file(m_models / "ggml-small.bin.partial", "gg");
    ASSERT_TRUE(delete_model(m_context, "small"));
    EXPECT_EQ(m_transcription->unloads, 1);
    EXPECT_EQ(stored_settings().selected_model, "");
    EXPECT_FALSE(fs::exists(m_models / "ggml-small.bin"));
    EXPECT_FALSE(fs::exists(m_models / "ggml-small.bin.partial"));
    // A built-in model stays in the list and is merely marked as not downloaded; the custom model
    // below disappears from the list altogether.
    EXPECT_FALSE(m_context.models->get_model_info("small")->is_downloaded);

    ASSERT_TRUE(delete_model(m_context, "mine"));
    EXPECT_FALSE(m_context.models->get_model_info("mine").has_value());
    // Still one unload: "mine" was not the selected model, so deleting it leaves the transcription
    // side alone.
    EXPECT_EQ(m_transcription->unloads, 1);
    EXPECT_EQ(m_sink->count(::korvid::events::ModelDeleted::name), 2u);

    EXPECT_EQ(delete_model(m_context, "nope").error().message(), "Model not found: nope");
}

TEST_F(ModelCommands, DeleteOfAHubModelRemovesItsCachedCopy)
{
    auto const& parakeet = catalog_entry("Parakeet Unified English 0.6B");
    // SetUp has already created the manager, so a file placed now is noticed only after the
    // refresh below.
    auto const link = put_in_hub(repo_of(parakeet), "r1", parakeet.default_file()->filename, "GGUF");
    m_context.models->refresh_download_states();
    ASSERT_TRUE(m_context.models->get_model_info(parakeet.id)->is_downloaded);
    ASSERT_TRUE(delete_model(m_context, parakeet.id));
    // symlink_status looks at the link itself. A plain exists follows it and would also be false
    // for a link left dangling after its blob was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(m_context.models->get_model_info(parakeet.id)->is_downloaded);
}

}
}
