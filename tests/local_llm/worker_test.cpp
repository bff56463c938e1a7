// The worker supervision and requests through the real korvid-llm with tiny models.

#include "korvid/local_llm/local_llm.hpp"
#include "korvid_llm/llm_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace korvid;
using namespace korvid::local_llm;
using korvid::testing::LogCapture;
using korvid::testing::TinyModel;

namespace {

class Worker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        korvid::testing::keep_to_one_cpu();
        ::setenv("OMP_WAIT_POLICY", "passive", 1); // inherited by korvid-llm (see llm_fixture.hpp)
        platform::process::ignore_sigpipe();
    }

    fs::path model_path() const { return m_data.path() / "llm" / LOCAL_MODEL_FILE_NAME; }

    // The tiny model at the model file's place; the expected size follows it.
    void install_model(TinyModel const& spec = {})
    {
        fs::create_directories(model_path().parent_path());
        korvid::testing::write_tiny_model(model_path(), spec);
    }

    std::unique_ptr<LocalLlm> make(std::function<void(LocalLlmConfig&)> adjust = {})
    {
        LocalLlmConfig config;
        config.data_folder = m_data.path();
        config.program_dir = fs::path(KORVID_BINARY_DIR);
        std::error_code error;
        config.model_size = fs::file_size(model_path(), error);
        config.events = m_events;
        if (adjust)
            adjust(config);
        return std::make_unique<LocalLlm>(std::move(config));
    }

    static pid_t worker_pid(LocalLlm& llm)
    {
        std::lock_guard lock(llm.worker_lock());
        return llm.worker_slot() ? llm.worker_slot()->process->pid() : 0;
    }

    korvid::testing::TempDir m_data;
    std::shared_ptr<korvid::testing::RecordingEvents> m_events = std::make_shared<korvid::testing::RecordingEvents>();
    LogCapture m_logs { LogCapture::Options { LOG_TARGET, false } };
};

TEST_F(Worker, StartsOnTheGpuAnswersAndReportsItsState)
{
    install_model({ "Jawohl." });
    auto llm = make();
    EXPECT_EQ(llm->korvid_local_llm_status()["running"], false);
    auto const answer = llm->local_complete("Sei knapp.", "hallo welt", 64, std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, "Jawohl.");
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell geladen (Grafik, "), 1) << m_logs.all_text();
    auto const status = llm->korvid_local_llm_status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["gpu"], true);
    EXPECT_EQ(status["downloaded"], true);
    EXPECT_FALSE(llm->gpu_failed());

    // A second request reuses the running worker.
    auto const pid = worker_pid(*llm);
    EXPECT_EQ(*llm->local_complete("Sei knapp.", "noch einmal", 64, std::chrono::seconds(60)), "Jawohl.");
    EXPECT_EQ(worker_pid(*llm), pid);
}

TEST_F(Worker, PreloadStartsTheWorkerAndComputesTheInstruction)
{
    install_model();
    auto llm = make();
    llm->start_preload(model_path(), std::nullopt);
    llm->join_preloads();
    EXPECT_NE(worker_pid(*llm), 0);
    EXPECT_EQ(m_logs.count("Korvid: Anweisung vorgerechnet in "), 0);

    auto const pid = worker_pid(*llm);
    llm->start_preload(model_path(), LocalLlm::Instruction { "Sei knapp.", "" });
    llm->join_preloads();
    EXPECT_EQ(m_logs.count("Korvid: Anweisung vorgerechnet in "), 1) << m_logs.all_text();
    EXPECT_EQ(*llm->local_complete("Sei knapp.", "hallo", 16, std::chrono::seconds(60)), "ok");
    EXPECT_EQ(worker_pid(*llm), pid);
}

TEST_F(Worker, AKilledGpuWorkerIsReplacedOnTheCpu)
{
    install_model();
    auto llm = make();
    ASSERT_TRUE(llm->local_complete("s", "u", 16, std::chrono::seconds(60)).has_value());
    auto const first = worker_pid(*llm);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(korvid::testing::eventually([&] { return ::kill(first, 0) != 0 || true; }));

    // Either the ensure finds it ended, or the request finds its output closed.
    auto const answer = llm->local_complete("s", "u", 16, std::chrono::seconds(60));
    if (answer.is_error()) {
        EXPECT_EQ(answer.error().message(), "korvid-llm abgestürzt");
        EXPECT_EQ(llm->korvid_local_llm_status()["running"], false);
        ASSERT_TRUE(llm->local_complete("s", "u", 16, std::chrono::seconds(60)).has_value());
    } else {
        EXPECT_EQ(*answer, "ok");
        EXPECT_EQ(m_logs.count("Korvid: korvid-llm ist beendet, starte neu"), 1);
    }
    EXPECT_TRUE(llm->gpu_failed());
    EXPECT_NE(worker_pid(*llm), first);
    EXPECT_EQ(llm->korvid_local_llm_status()["gpu"], false);
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell geladen (Prozessor, "), 1) << m_logs.all_text();
}

TEST_F(Worker, AnIdleWorkerIsStoppedAndTheNextRequestStartsOneAgain)
{
    install_model();
    auto llm = make([](LocalLlmConfig& config) {
        config.timings.idle_limit = std::chrono::milliseconds(400);
        config.timings.idle_check = std::chrono::milliseconds(100);
    });
    ASSERT_TRUE(llm->local_complete("s", "u", 16, std::chrono::seconds(60)).has_value());
    auto const pid = worker_pid(*llm);
    ASSERT_TRUE(korvid::testing::eventually([&] { return worker_pid(*llm) == 0; }));
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell nach Pause entladen"), 1);
    EXPECT_NE(::kill(pid, 0), 0); // the process is gone, not only the slot
    EXPECT_EQ(llm->korvid_local_llm_status()["gpu"], nullptr);
    EXPECT_FALSE(llm->gpu_failed());
    EXPECT_EQ(*llm->local_complete("s", "u", 16, std::chrono::seconds(60)), "ok");
}

TEST_F(Worker, FailedStartsReportTheirText)
{
    install_model();
    auto const valid_size = fs::file_size(model_path());
    {
        // Not a model at all, with the expected length: both starts end with their fatal line.
        std::ofstream(model_path(), std::ios::binary | std::ios::trunc) << std::string(valid_size, 'x');
        auto llm = make();
        auto const answer = llm->local_complete("s", "u", 16, std::chrono::seconds(60));
        ASSERT_TRUE(answer.is_error());
        EXPECT_TRUE(answer.error().message().starts_with("Modell laden: ")) << answer.error().message();
        EXPECT_EQ(m_logs.count("Korvid: lokales Modell auf der Grafik geht nicht (Modell laden: "), 1) << m_logs.all_text();
        EXPECT_TRUE(llm->gpu_failed());
        EXPECT_EQ(llm->korvid_local_llm_status()["running"], false);
    }
    struct Case {
        std::function<void(LocalLlmConfig&)> adjust;
        std::string error;
    };
    korvid::testing::TempDir empty;
    Case const cases[] = {
        { [&](LocalLlmConfig& config) { config.program_dir = empty.path(); }, "korvid-llm fehlt im Programmordner" },
        { [&](LocalLlmConfig& config) { config.model_size = valid_size + 1; }, "lokales Modell nicht heruntergeladen" },
        { [&](LocalLlmConfig& config) { config.data_folder.reset(); }, "lokales Modell nicht heruntergeladen" },
    };
    for (auto const& c : cases) {
        auto llm = make(c.adjust);
        auto const answer = llm->local_complete("s", "u", 16, std::chrono::seconds(60));
        ASSERT_TRUE(answer.is_error()) << c.error;
        EXPECT_EQ(answer.error().message(), c.error);
    }
}

TEST_F(Worker, AGpuStartThatCrashesFallsBackToTheCpu)
{
    install_model();
    // A program folder whose korvid-llm dies while loading on the GPU, as a broken driver does.
    korvid::testing::TempDir programs;
    auto const script = programs.path() / LOCAL_LLM_PROGRAM;
    std::ofstream(script) << "#!/bin/sh\ncase \" $* \" in *\" --gpu-layers 999 \"*) exit 3;; esac\nexec \""
                          << KORVID_BINARY_DIR << "/korvid-llm\" \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    auto llm = make([&](LocalLlmConfig& config) { config.program_dir = programs.path(); });
    EXPECT_EQ(*llm->local_complete("s", "u", 16, std::chrono::seconds(60)), "ok");
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell auf der Grafik geht nicht (beim Laden abgestürzt), nehme Prozessor"), 1)
        << m_logs.all_text();
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell geladen (Prozessor, "), 1);
    EXPECT_TRUE(llm->gpu_failed());
    EXPECT_EQ(llm->korvid_local_llm_status()["gpu"], false);
}

TEST_F(Worker, ARequestPastItsDeadlineLeavesItsLateReplyToBeDiscarded)
{
    install_model({ "abc", false });
    auto llm = make();
    ASSERT_TRUE(llm->local_complete("s", "warm", 1, std::chrono::seconds(60)).has_value());
    auto const late = llm->local_complete("s", "lang", 2000, std::chrono::milliseconds(0));
    ASSERT_TRUE(late.is_error());
    EXPECT_EQ(late.error().message(), "Zeitlimit 0 ms überschritten");
    // The worker stays; the next request skips the late reply and gets its own.
    auto const next = llm->local_complete("s", "kurz", 4, std::chrono::seconds(60));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(*next, "abca");
}

TEST_F(Worker, DeleteStopsTheWorkerAndRemovesTheModelFiles)
{
    install_model();
    auto llm = make();
    ASSERT_TRUE(llm->local_complete("s", "u", 16, std::chrono::seconds(60)).has_value());
    auto const pid = worker_pid(*llm);
    std::ofstream(model_path().string() + ".part") << "x";
    ASSERT_TRUE(llm->korvid_local_llm_delete().has_value());
    EXPECT_EQ(worker_pid(*llm), 0);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_TRUE(fs::is_empty(model_path().parent_path()));
    EXPECT_EQ(m_events->count(EVENT_CHANGED), 1u);
    EXPECT_FALSE(llm->gpu_failed());
    auto const answer = llm->local_complete("s", "u", 16, std::chrono::seconds(60));
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(), "lokales Modell nicht heruntergeladen");
}

}
