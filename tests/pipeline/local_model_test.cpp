// A dictation cleaned up by the real korvid-llm with a tiny model in place of the local model.

#include "platform/process/process.hpp"
#include "support/build_paths.hpp"
#include "pipeline_fixture.hpp"
#include "utils/json.hpp"

#include "korvid_llm/llm_fixture.hpp"

#include <signal.h>
#include <sys/syscall.h>

#include <fstream>

namespace korvid::testing {
namespace {

class LocalModel : public PipelineTest {
protected:
    // The tiny model in the local model's place, the real korvid-llm, the clean-up on for every
    // dictation.
    void use_local_model(std::string const& answer, std::function<void(local_llm::LocalLlmConfig&)> adjust = {})
    {
        keep_to_one_cpu();
        ::setenv("OMP_WAIT_POLICY", "passive", 1);
        auto const model = m_data / "llm" / local_llm::LOCAL_MODEL_FILE_NAME;
        fs::create_directories(model.parent_path());
        write_tiny_model(model, TinyModel { answer });
        local_llm::LocalLlmConfig config;
        config.data_folder = m_data;
        config.program_dir = fs::path(korvid::testing::binary_dir());
        config.model_size = fs::file_size(model);
        config.events = m_events;
        if (adjust)
            adjust(config);
        m_app->local_llm = std::make_shared<local_llm::LocalLlm>(std::move(config));
        change_settings([](settings::AppSettings& s) {
            s.korvid.enabled = true;
            s.korvid.min_words_for_llm = 1;
            s.post_process_provider_id = "korvid_local";
        });
    }
};

TEST_F(LocalModel, CleanUpThroughTheLocalModelProgram)
{
    use_local_model("Gut.");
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

// korvid-llm stops answering (SIGSTOP, as a hung graphics driver holds it) while the dictation's
// preload holds the worker: the clean-up waits for it no longer than its bound, long before the
// preload gives up, and the recognised text is pasted as for a slow provider.
TEST_F(LocalModel, AStoppedLocalModelProgramHoldsTheDictationNoLongerThanItsBound)
{
    use_local_model("Gut.", [](local_llm::LocalLlmConfig& config) {
        config.timings.lock_wait_limit = 3s;
        config.timings.preload_wait = 90s; // the holder's own limit, as long as a start may take
    });
    auto& llm = *m_app->local_llm;
    ASSERT_EQ(*llm.local_complete("s", "warm", 4, 60s), "Gut.");
    pid_t const pid = [&] {
        std::lock_guard lock(llm.worker_lock());
        return llm.worker_slot()->process->pid();
    }();
    // Signalled through its pidfd: once korvid has ended and reaped it, the resume at the end
    // reaches nobody, where its bare pid could by then name another process.
    struct Resume {
        platform::process::Fd pidfd;
        ~Resume() { ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGCONT, nullptr, 0); }
    } const resume { platform::process::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) };
    ASSERT_TRUE(resume.pidfd);
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, resume.pidfd.get(), SIGSTOP, nullptr, 0), 0);
    auto target = focused_target();

    key("transcribe", true, ShortcutActivation::Toggle);
    speak("gut");
    key("transcribe", true, ShortcutActivation::Toggle);
    auto const complete = wait_for_completion();
    EXPECT_EQ(complete["outcome"], "typed");
    EXPECT_LT(complete["wait_seconds"].get<double>(), 45.0) << "held until the preload's own limit";
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "gut" }) << "the recognised text, not cleaned";
    auto const active = m_notices->store()->active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].code, notices::NoticeCode::PostProcessFailed);
    EXPECT_TRUE(active[0].detail && active[0].detail->starts_with("korvid-llm antwortet nicht")) << active[0].detail.value_or("");
}

}
}
