// How a worker's standard-error lines reach the log and the native-output ring, and the texts
// of durations and exit statuses.

#include "engine_supervisor/supervisor/worker_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvid::engine_supervisor;
using korvid::log::Level;

// A line with the \x01 mark, a level, a target and a message is logged at its own level. Other
// lines are logged whole at Info.
TEST(WorkerLines, LogLinesKeepTheirLevelAndStayOutOfSnapshots)
{
    korvid::testing::LogCapture capture;
    NativeOutputRing ring;
    struct Case {
        std::string line;
        Level level;
        std::string message;
    };
    // The mark stands in its own literal because a hex escape takes every hex digit after it:
    // "\x01E" would be read as one character. Level names match in any case, an unknown level
    // becomes Info, and tabs after the second stay in the message. An invalid byte turns into
    // U+FFFD, here ef bf bd.
    Case const cases[] = {
        { "\x01" "ERROR\tk::worker\tbad\tthing", Level::Error, "[k::worker] bad\tthing" },
        { "\x01" "Warn\tt\tcareful", Level::Warn, "[t] careful" },
        { "\x01" "fatal\tt\tsomething", Level::Info, "[t] something" },
        { "\x01" "INFO\tonly one tab", Level::Info, "\x01" "INFO\tonly one tab" },
        { "ggml: native line", Level::Info, "ggml: native line" },
        { "", Level::Info, "" },
        { "bad \xff byte", Level::Info, "bad \xef\xbf\xbd byte" },
    };
    for (auto const& c : cases)
        copy_worker_line(c.line, ring);
    auto const records = capture.records();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].target, "transcribe_worker");
        EXPECT_EQ(records[i].level, cases[i].level) << cases[i].line;
        EXPECT_EQ(records[i].message, cases[i].message);
    }
    // The marked line with one tab is logged whole yet stays out of the ring. The empty line is
    // kept, and the repaired text is stored, not the raw byte.
    EXPECT_EQ(ring.snapshot(), (std::vector<std::string> { "ggml: native line", "", "bad \xef\xbf\xbd byte" }));
}

TEST(WorkerLines, TranscriptTextIsRedactedOutsideDebugMode)
{
    korvid::testing::LogCapture capture;
    NativeOutputRing ring;
    // Debug mode is set apart from the capture object, so the test sets it before each line and
    // leaves it off at the end.
    korvid::log::set_debug_mode(false);
    copy_worker_line("\x01" "DEBUG\tw\tTranscribed 5 samples: \x02secret words\x03 done", ring);
    korvid::log::set_debug_mode(true);
    copy_worker_line("\x01" "DEBUG\tw\tTranscribed 5 samples: \x02shown words\x03", ring);
    korvid::log::set_debug_mode(false);
    auto const records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "[w] Transcribed 5 samples: [REDACTED] done");
    EXPECT_EQ(records[1].message, "[w] Transcribed 5 samples: shown words");
}

TEST(WorkerLines, RingKeepsTheLast64Lines)
{
    korvid::testing::LogCapture capture;
    NativeOutputRing ring;
    // The ring holds 64 lines, so the 65th pushes out "1" and "2" becomes the oldest.
    for (int i = 1; i <= 65; ++i)
        copy_worker_line(std::to_string(i), ring);
    auto const lines = ring.snapshot();
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines.front(), "2");
    EXPECT_EQ(lines.back(), "65");
}

TEST(EngineTexts, DurationsAndExitStatuses)
{
    using namespace std::chrono;
    struct Case {
        nanoseconds duration;
        char const* text;
    };
    // The unit is the largest one that gives at least 1, so 1250us reads 1.25ms and 500ms stays in
    // milliseconds. Seconds are the top unit: 12000s is not turned into hours.
    Case const durations[] = {
        { 2s, "2s" }, { 60s, "60s" }, { 1500ms, "1.5s" }, { 500ms, "500ms" }, { 250us, "250µs" }, { 10ns, "10ns" },
        { 12000s, "12000s" }, { 1250us, "1.25ms" },
    };
    for (auto const& c : durations)
        EXPECT_EQ(compact_duration(c.duration), c.text);
    // The first field tells whether a signal ended the process, and the second is then the signal
    // number instead of the exit code.
    EXPECT_EQ(exit_reason({ false, 3 }), "exit code: 3");
    EXPECT_EQ(exit_code_text(0xC0000005u), "exit code: 0xc0000005");
    EXPECT_EQ(exit_reason({ true, 11 }), "signal 11 (SIGSEGV)");
    EXPECT_EQ(EngineError::timed_out(60s).display(), "transcription worker did not respond within 60s");
    EXPECT_EQ(EngineError::crashed("exit code: 3").display(), "transcription worker crashed (exit code: 3)");
    EXPECT_EQ(EngineError::backend_failed("x").display(), "transcription backend failed (x)");
    EXPECT_EQ(EngineError::spawn_failed("No such file or directory").display(),
        "failed to start transcription worker: No such file or directory");
}

}
