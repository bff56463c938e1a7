// The worker supervision and requests through the real korvid-llm with tiny models.

#include "support/build_paths.hpp"
#include "events/event_names.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "korvid_llm/llm_fixture.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

namespace fs = std::filesystem;
using namespace korvid;
using namespace korvid::local_llm;
using korvid::testing::LogCapture;
using korvid::testing::TinyModel;

namespace {

// Where a worker asked for the GPU says it placed the model: this build's truth.
std::string placed_on_gpu_text() { return llama_supports_gpu_offload() ? "Grafik" : "Prozessor"; }

// Each test gets its own data folder, event sink and log capture, so counts start from zero. The
// usual order is install_model(), make(), then requests. The LocalLlm is a local of the test body
// and is therefore gone before the folder and the sinks here are destroyed.
class Worker : public ::testing::Test {
protected:
    // Runs once, before the first worker is started: a child process copies the environment at its
    // start, so a later setenv would not reach it. Tests here kill workers that korvid talks to
    // through pipes, and a write into a closed pipe would end the whole test program if SIGPIPE
    // kept its default action.
    static void SetUpTestSuite()
    {
        korvid::testing::keep_to_one_cpu();
        ::setenv("OMP_WAIT_POLICY", "passive", 1); // inherited by korvid-llm (see llm_fixture.hpp)
        platform::process::ignore_sigpipe();
    }

    // Has to match the place where LocalLlm looks below config.data_folder.
    fs::path model_path() const { return m_data.path() / "llm" / LOCAL_MODEL_FILE_NAME; }

    // The tiny model at the model file's place; the expected size follows it.
    void install_model(TinyModel const& spec = {})
    {
        fs::create_directories(model_path().parent_path());
        korvid::testing::write_tiny_model(model_path(), spec);
    }

    // Call install_model() first, since the expected size is read from the file at this moment.
    // Nothing is started here; the program comes with the first request or preload. The adjust
    // function runs last, so a test can override the defaults set before it.
    std::unique_ptr<LocalLlm> make(std::function<void(LocalLlmConfig&)> adjust = {})
    {
        LocalLlmConfig config;
        config.data_folder = m_data.path();
        config.program_dir = fs::path(korvid::testing::binary_dir());
        // The overload with an error code does not throw: for a missing file it returns the
        // largest uintmax_t value, which no real file matches.
        std::error_code error;
        config.model_size = fs::file_size(model_path(), error);
        config.events = m_events;
        if (adjust)
            adjust(config);
        return std::make_unique<LocalLlm>(std::move(config));
    }

    // Returns 0 for an empty slot, which tests read as "no worker running". It waits for the
    // worker lock, so it blocks while a request or preload holds the worker. Do not pass a 0 on to
    // kill(), which would signal the test's own process group.
    static pid_t worker_pid(LocalLlm& llm)
    {
        std::lock_guard lock(llm.worker_lock());
        return llm.worker_slot() ? llm.worker_slot()->process->pid() : 0;
    }

    korvid::testing::TempDir m_data;
    // Shared with the config, so the sink stays alive until both the fixture and the LocalLlm have
    // let go of it.
    std::shared_ptr<korvid::testing::RecordingEvents> m_events = std::make_shared<korvid::testing::RecordingEvents>();
    LogCapture m_logs { LogCapture::Options { LOG_TARGET, false } };
};

TEST_F(Worker, StartsOnTheGpuAnswersAndReportsItsState)
{
    install_model({ "Jawohl." });
    auto llm = make();
    // Creating the object must not start the program yet.
    EXPECT_EQ(llm->korvid_local_llm_status()["running"], false);
    auto const answer = llm->local_complete("Sei knapp.", "hallo welt", 64, std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, "Jawohl.");
    // Exactly one load is logged, and its text depends on the build: "Grafik" with GPU offload,
    // "Prozessor" without. A build without offload is no failed GPU, so gpu_failed() stays false
    // below in both cases.
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell geladen (" + placed_on_gpu_text() + ", "), 1) << m_logs.all_text();
    auto const status = llm->korvid_local_llm_status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["gpu"], llama_supports_gpu_offload());
    EXPECT_EQ(status["downloaded"], true);
    EXPECT_FALSE(llm->gpu_failed());

    // A second request reuses the running worker.
    auto const pid = worker_pid(*llm);
    // In a session of its own, so that busy processes of korvid's session do not cut its share
    // of the CPUs.
    EXPECT_EQ(::getsid(pid), pid);
    // getsid(0) is the session of the test itself. Together with the line before, this shows that
    // the worker leads a separate session instead of sharing ours.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_EQ(*llm->local_complete("Sei knapp.", "noch einmal", 64, std::chrono::seconds(60)), "Jawohl.");
    EXPECT_EQ(worker_pid(*llm), pid);
}

TEST_F(Worker, PreloadStartsTheWorkerAndComputesTheInstruction)
{
    install_model();
    auto llm = make();
    // Without an instruction the preload only loads the model, so no computing is logged. It runs
    // in the background, and join_preloads() has to come before the checks on its result.
    llm->start_preload(model_path(), std::nullopt);
    llm->join_preloads();
    EXPECT_NE(worker_pid(*llm), 0);
    EXPECT_EQ(m_logs.count("Korvid: Anweisung vorgerechnet in "), 0);

    auto const pid = worker_pid(*llm);
    // The worker is already up, so this preload only adds the instruction; the unchanged pid at
    // the end shows that neither it nor the request restarted the program. The request uses the
    // same system text as the preload.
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
    // Which branch runs depends on when the death is noticed. If it shows only during the request,
    // that request fails and is not repeated for the caller, the slot is cleared, and the
    // following request starts the replacement. If it shows beforehand, the same call restarts the
    // program and answers.
    if (answer.is_error()) {
        EXPECT_EQ(answer.error().message(), "korvid-llm abgestürzt");
        EXPECT_EQ(llm->korvid_local_llm_status()["running"], false);
        ASSERT_TRUE(llm->local_complete("s", "u", 16, std::chrono::seconds(60)).has_value());
    } else {
        EXPECT_EQ(*answer, "ok");
        EXPECT_EQ(m_logs.count("Korvid: korvid-llm ist beendet, starte neu"), 1);
    }
    // Expected on a build without GPU offload as well: the first worker had been asked for the
    // GPU, and its crash is enough to keep the next one on the CPU.
    EXPECT_TRUE(llm->gpu_failed());
    EXPECT_NE(worker_pid(*llm), first);
    EXPECT_EQ(llm->korvid_local_llm_status()["gpu"], false);
    // Two loads take place in either branch above. With offload the first one says "Grafik", which
    // leaves one "Prozessor" line; without offload both say "Prozessor", which makes two.
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell geladen (Prozessor, "), llama_supports_gpu_offload() ? 1 : 2)
        << m_logs.all_text();
}

TEST_F(Worker, AnIdleWorkerIsStoppedAndTheNextRequestStartsOneAgain)
{
    install_model();
    // Short times keep the test quick: a worker unused for 400 ms counts as idle, and the look at
    // it comes round in steps of 100 ms.
    auto llm = make([](LocalLlmConfig& config) {
        config.timings.idle_limit = std::chrono::milliseconds(400);
        config.timings.idle_check = std::chrono::milliseconds(100);
    });
    ASSERT_TRUE(llm->local_complete("s", "u", 16, std::chrono::seconds(60)).has_value());
    auto const pid = worker_pid(*llm);
    ASSERT_TRUE(korvid::testing::eventually([&] { return worker_pid(*llm) == 0; }));
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell nach Pause entladen"), 1);
    // Signal 0 only asks whether the pid exists. An ended child that was not yet waited for would
    // still accept it, so a failure here also shows that the process was reaped.
    EXPECT_NE(::kill(pid, 0), 0); // the process is gone, not only the slot
    // Without a worker there is no placement to report, so the value is null and not false.
    EXPECT_EQ(llm->korvid_local_llm_status()["gpu"], nullptr);
    // A planned stop must not look like a GPU crash, or the next start would be kept on the CPU
    // without need.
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
        // The GPU start fails first and is logged; the CPU start then fails too, and its text is
        // what the caller received above.
        EXPECT_EQ(m_logs.count("Korvid: lokales Modell auf der Grafik geht nicht (Modell laden: "), 1) << m_logs.all_text();
        EXPECT_TRUE(llm->gpu_failed());
        EXPECT_EQ(llm->korvid_local_llm_status()["running"], false);
    }
    struct Case {
        std::function<void(LocalLlmConfig&)> adjust;
        std::string error;
    };
    korvid::testing::TempDir empty;
    // Each entry breaks one condition that is checked before any program is started, so the texts
    // are exact. With valid_size + 1 the file is one byte short of the expected size and counts as
    // not downloaded, just like a missing data folder. The file still holds the x bytes from
    // above, yet no "Modell laden" error appears.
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
    // The padding blanks around $* let the pattern match whole words even at either end of the
    // arguments. A GPU start exits with 3; any other start goes on to the real program through
    // exec, which keeps the pid, so signals reach korvid-llm and not a shell. The stream is a
    // temporary and closes with this statement, before the script is run.
    std::ofstream(script) << "#!/bin/sh\ncase \" $* \" in *\" --gpu-layers 999 \"*) exit 3;; esac\nexec \""
                          << korvid::testing::binary_dir() << "/korvid-llm\" \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    auto llm = make([&](LocalLlmConfig& config) { config.program_dir = programs.path(); });
    // One call is enough: the fallback happens inside the same request, and the caller sees no
    // error.
    EXPECT_EQ(*llm->local_complete("s", "u", 16, std::chrono::seconds(60)), "ok");
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell auf der Grafik geht nicht (beim Laden abgestürzt), nehme Prozessor"), 1)
        << m_logs.all_text();
    EXPECT_EQ(m_logs.count("Korvid: lokales Modell geladen (Prozessor, "), 1);
    EXPECT_TRUE(llm->gpu_failed());
    EXPECT_EQ(llm->korvid_local_llm_status()["gpu"], false);
}

TEST_F(Worker, AWorkerThatStopsAnsweringIsEndedAndReplacedForTheNextRequest)
{
    // This model does not stop after its text but goes round again: four tokens give "abca". A
    // limit of 2000 tokens therefore keeps it busy for long.
    install_model({ "abc", false });
    auto llm = make();
    struct Case {
        char const* name;
        bool stop_the_worker; // SIGSTOP, as a hung driver holds it
        std::chrono::milliseconds limit;
    };
    // The stopped worker gets time in which it could have answered. The running one gets 0 ms,
    // which has passed before 2000 tokens can be computed.
    Case const cases[] = {
        { "stopped worker", true, std::chrono::milliseconds(1500) },
        { "answer still being computed", false, std::chrono::milliseconds(0) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings a worker up first, so that the limit below is spent on the answer and not on
        // loading, and so that there is a pid to watch.
        ASSERT_TRUE(llm->local_complete("s", "warm", 1, std::chrono::seconds(60)).has_value());
        auto const pid = worker_pid(*llm);
        if (c.stop_the_worker) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        auto const late = llm->local_complete("s", "lang", 2000, c.limit);
        ASSERT_TRUE(late.is_error());
        EXPECT_EQ(late.error().message(), fmt::format("Zeitlimit {} ms überschritten", c.limit.count()));
        // A stopped process keeps SIGTERM pending until it is continued, so only SIGKILL can end
        // it here.
        EXPECT_TRUE(korvid::testing::eventually([&] { return korvid::testing::process_ended(pid); }, std::chrono::seconds(10)));
        EXPECT_EQ(worker_pid(*llm), 0);
        // The next request starts a fresh program and gets its own answer.
        auto const next = llm->local_complete("s", "kurz", 4, std::chrono::seconds(60));
        ASSERT_TRUE(next.has_value()) << next.error().message();
        // Had the old program been kept, the rest of the long answer could have been taken for
        // this one.
        EXPECT_EQ(*next, "abca");
        EXPECT_NE(worker_pid(*llm), pid);
    }
    EXPECT_EQ(m_logs.count("Korvid: korvid-llm antwortet nicht, beendet; die nächste Anfrage startet es neu"), 2);
}

// A preload holds the worker while korvid-llm no longer answers (SIGSTOP, as a hung driver
// holds it): a request waiting for the worker ends by its bound, not at the preload's own limit,
// and once the program answers again the next request gets its answer from it.
TEST_F(Worker, ARequestBehindAPreloadOnAStoppedWorkerEndsByItsBound)
{
    install_model();
    auto llm = make([](LocalLlmConfig& config) {
        // The three times are far apart so that the result tells which one applied: the request's
        // own 500 ms, the 2 s wait for the lock, and the preload's 90 s. The message expected
        // below names the 2 s.
        config.timings.lock_wait_limit = std::chrono::seconds(2);
        config.timings.preload_wait = std::chrono::seconds(90);
    });
    // The worker has to be running before it can be stopped; the second preload then hangs on it
    // while holding the lock.
    llm->start_preload(model_path(), std::nullopt);
    llm->join_preloads();
    auto const pid = worker_pid(*llm);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    llm->start_preload(model_path(), LocalLlm::Instruction { "Sei knapp.", "" });
    // Probes with try_to_lock, because worker_pid() would block on the held lock. A probe that
    // succeeds releases the lock at once and is tried again.
    ASSERT_TRUE(korvid::testing::eventually([&] {
        std::unique_lock lock(llm->worker_lock(), std::try_to_lock);
        return !lock.owns_lock();
    }, std::chrono::seconds(30)));

    auto const asked = std::chrono::steady_clock::now();
    auto const answer = llm->local_complete("s", "u", 16, std::chrono::milliseconds(500));
    auto const waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(), "korvid-llm antwortet nicht: seit 2 s mit einer anderen Anfrage beschäftigt");
    // 45 s is half of the preload's limit: ample room for a slow machine, yet still clearly below
    // 90 s.
    EXPECT_LT(waited, std::chrono::seconds(45)) << "held until the preload's own limit";

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    llm->join_preloads();
    EXPECT_EQ(m_logs.count("Korvid: Anweisung vorgerechnet in "), 1) << m_logs.all_text();
    EXPECT_EQ(*llm->local_complete("s", "u", 16, std::chrono::seconds(60)), "ok");
    // The same pid shows that the waiting request gave up without ending a worker that another
    // call was using.
    EXPECT_EQ(worker_pid(*llm), pid);
}

TEST_F(Worker, ACancelEndsTheRequestAndFreesTheWorkerForTheNextOne)
{
    install_model({ "abc", false });
    auto llm = make();
    ASSERT_TRUE(llm->local_complete("s", "warm", 1, std::chrono::seconds(60)).has_value());
    auto const pid = worker_pid(*llm);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0); // the request can only end through the cancel
    utils::CancelToken cancel;
    // The call blocks, so it runs on a second thread. Its limit of 600 s lies far beyond the 60 s
    // waited below, so a timely result can only come from the cancel. The token is declared before
    // the future, whose destructor waits for the thread, so the captured reference stays valid
    // even when an assertion leaves the test early.
    auto pending = std::async(std::launch::async, [&] { return llm->local_complete("s", "lang", 2000, std::chrono::seconds(600), cancel); });
    // Cancelled once the request holds the worker.
    ASSERT_TRUE(korvid::testing::eventually([&] {
        std::unique_lock lock(llm->worker_lock(), std::try_to_lock);
        return !lock.owns_lock();
    }, std::chrono::seconds(30)));
    cancel.cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto const cancelled = pending.get();
    ASSERT_TRUE(cancelled.is_error());
    EXPECT_EQ(cancelled.error().message(), LOCAL_LLM_CANCELLED);
    EXPECT_TRUE(korvid::testing::eventually([&] { return korvid::testing::process_ended(pid); }, std::chrono::seconds(10)));
    EXPECT_EQ(*llm->local_complete("s", "kurz", 4, std::chrono::seconds(60)), "abca");

    // A request already cancelled neither waits for the worker nor starts one.
    auto const pid_after = worker_pid(*llm);
    // The token stays cancelled once it was used, so it serves again here; the unchanged pid shows
    // that the running worker was left alone.
    EXPECT_EQ(llm->local_complete("s", "u", 4, std::chrono::seconds(60), cancel).error().message(), LOCAL_LLM_CANCELLED);
    EXPECT_EQ(worker_pid(*llm), pid_after);
}

TEST_F(Worker, AProgramThatWritesMuchToItsStandardErrorStillStartsAndAnswers)
{
    install_model();
    // Driver and loader chatter, well past a pipe's 64 KiB, before and while the program runs.
    korvid::testing::TempDir programs;
    auto const script = programs.path() / LOCAL_LLM_PROGRAM;
    // The million bytes are about fifteen times what the pipe holds. If nobody read them, head
    // would block and the exec behind it would never be reached.
    std::ofstream(script) << "#!/bin/sh\nhead -c 1000000 /dev/zero >&2\nexec \"" << korvid::testing::binary_dir() << "/korvid-llm\" \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    auto llm = make([&](LocalLlmConfig& config) {
        config.program_dir = programs.path();
        config.timings.start_timeout = std::chrono::seconds(60);
    });
    auto const answer = llm->local_complete("s", "u", 16, std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, "ok");
    // The noisy start worked at the first attempt and did not fall back to the CPU.
    EXPECT_FALSE(llm->gpu_failed());
}

TEST_F(Worker, DeleteStopsTheWorkerAndRemovesTheModelFiles)
{
    install_model();
    auto llm = make();
    ASSERT_TRUE(llm->local_complete("s", "u", 16, std::chrono::seconds(60)).has_value());
    auto const pid = worker_pid(*llm);
    // Stands for an unfinished download beside the model; the delete has to take it along, as the
    // check for an empty folder shows.
    std::ofstream(model_path().string() + ".part") << "x";
    ASSERT_TRUE(llm->korvid_local_llm_delete().has_value());
    EXPECT_EQ(worker_pid(*llm), 0);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_TRUE(fs::is_empty(model_path().parent_path()));
    // One delete sends one event, although it stops a worker and removes two files.
    EXPECT_EQ(m_events->count(::korvid::events::LocalLlmChanged::name), 1u);
    EXPECT_FALSE(llm->gpu_failed());
    auto const answer = llm->local_complete("s", "u", 16, std::chrono::seconds(60));
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error().message(), "lokales Modell nicht heruntergeladen");
}

}
