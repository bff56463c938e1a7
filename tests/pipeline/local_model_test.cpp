// A dictation cleaned up by the real korvid-llm with a tiny model in place of the local model.

#include "support/build_paths.hpp"
#include "pipeline_fixture.hpp"
#include "utils/json.hpp"

#include "korvid_llm/llm_fixture.hpp"

#include <fstream>

namespace korvid::testing {
namespace {

TEST_F(PipelineTest, CleanUpThroughTheLocalModelProgram)
{
    keep_to_one_cpu();
    ::setenv("OMP_WAIT_POLICY", "passive", 1);
    auto const model = m_data / "llm" / local_llm::LOCAL_MODEL_FILE_NAME;
    fs::create_directories(model.parent_path());
    write_tiny_model(model, TinyModel { "Gut." });
    local_llm::LocalLlmConfig config;
    config.data_folder = m_data;
    config.program_dir = fs::path(korvid::testing::binary_dir());
    config.model_size = fs::file_size(model);
    config.events = m_events;
    m_app->local_llm = std::make_shared<local_llm::LocalLlm>(std::move(config));
    change_settings([](settings::AppSettings& s) {
        s.korvid.enabled = true;
        s.korvid.min_words_for_llm = 1;
        s.post_process_provider_id = "korvid_local";
    });
    auto target = focused_target();

    key("transcribe", true, ShortcutActivation::Toggle);
    speak("gut");
    key("transcribe", true, ShortcutActivation::Toggle);
    auto const complete = wait_for_completion();
    EXPECT_EQ(complete["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "Gut." });
    std::ifstream in(m_data / actions::kLatencyLogFile);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(Json::parse(line)["llm_ok"], true) << line;
}

}
}
