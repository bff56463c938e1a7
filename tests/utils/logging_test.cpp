/*
 * Checks which log records pass, how a line looks and what ends up in the log file. A filter text
 * is parsed into directives that decide by target and level for the console, while the file
 * follows its own level. Logging setup, file level and debug mode are shared by the whole process,
 * so tests that change them put them back before they end.
 */
#include "support/temp_dir.hpp"
#include "utils/logging.hpp"

#include <gtest/gtest.h>

namespace korvid::log {
namespace {

// One question put to a parsed filter: does a record of this target and level pass?
struct Probe {
    std::string_view target;
    Level level;
    bool passes;
};

TEST(LogFilter, DirectivesDecideByLongestMatchingTarget)
{
    struct Case {
        std::string_view value;
        std::vector<Probe> probes;
    };
    // A directive covers its target and the modules below it. A level without a target applies
    // where nothing longer matches, so with "warn,korvid_app_lib::settings=trace" the settings
    // module passes trace while its parent drops info. If there are directives but none matches,
    // even errors are dropped.
    Case const cases[] = {
        { "korvid_app_lib=debug",
            { { "korvid_app_lib", Level::Debug, true }, { "korvid_app_lib::managers::audio", Level::Debug, true },
                { "korvid_app_lib", Level::Trace, false }, { "transcribe_worker", Level::Error, false } } },
        { "warn,korvid_app_lib::settings=trace",
            { { "korvid_app_lib::settings", Level::Trace, true }, { "korvid_app_lib", Level::Info, false },
                { "other", Level::Warn, true } } },
        { "info,transcribe_worker=off",
            { { "transcribe_worker", Level::Error, false }, { "korvid_app_lib", Level::Info, true } } },
        // A bare target passes everything of it; an empty level after "=" means trace.
        { "korvid_app_lib", { { "korvid_app_lib", Level::Trace, true }, { "x", Level::Error, false } } },
        { "korvid_app_lib=", { { "korvid_app_lib::x", Level::Trace, true } } },
        { "ERROR", { { "any", Level::Error, true }, { "any", Level::Warn, false } } },
        // No directive at all: only errors pass.
        { " , ,", { { "any", Level::Error, true }, { "any", Level::Warn, false } } },
        // The message pattern is accepted but does not filter console records.
        { "debug/some.*text", { { "any", Level::Debug, true } } },
    };
    for (auto const& c : cases) {
        auto const filter = parse_filter(c.value);
        ASSERT_TRUE(filter.has_value()) << c.value << ": " << filter.error().message();
        for (auto const& probe : c.probes)
            EXPECT_EQ(filter_allows(filter.value(), probe.target, probe.level), probe.passes)
                << c.value << " / " << probe.target << " at " << level_name(probe.level);
    }
}

TEST(LogFilter, InvalidValuesAreRejected)
{
    // An unknown level, a second slash, a second equals sign and a malformed pattern each reject
    // the whole value. The pattern is checked although it does not filter.
    for (std::string_view value : { "korvid_app_lib=loud", "a/b/c", "a=b=c", "debug/(unclosed" })
        EXPECT_TRUE(parse_filter(value).is_error()) << value;
}

TEST(LogLine, LayoutIsDateTimeLevelTargetMessage)
{
    auto const time = std::chrono::system_clock::from_time_t(1741943107); // 2025-03-14 09:05:07 UTC
    EXPECT_EQ(format_line(time, Level::Info, "korvid_app_lib", "Theme changed to: Dark"),
        "[2025-03-14][09:05:07][INFO][korvid_app_lib] Theme changed to: Dark");
    EXPECT_EQ(format_line(time, Level::Warn, "t", "m"), "[2025-03-14][09:05:07][WARN][t] m");
}

TEST(LogFile, StartsAfreshBeforeAWriteWouldPassTheLimit)
{
    testing::TempDir dir;
    auto const path = dir / "korvid.log";
    // Leaves exactly 100 bytes up to the limit of 500000, and shows that content already in the
    // file counts.
    testing::write_file(path, std::string(499900, 'a'));
    {
        SizeCappedFile file(path, kLogFileLimitBytes);
        file.write(std::string(100, 'b')); // exactly at the limit: kept
        EXPECT_EQ(std::filesystem::file_size(path), 500000u);
        // 500000 + 200 would pass the limit, so the old content is discarded first and these 200
        // bytes are all that remains.
        file.write(std::string(200, 'c'));
    }
    EXPECT_EQ(testing::read_file(path), std::string(200, 'c'));

    // An empty file takes even a record longer than the limit.
    SizeCappedFile small(dir / "small.log", 10);
    small.write(std::string(25, 'x'));
    // The file already holds 25 bytes against a limit of 10, so even one more byte starts it
    // afresh.
    small.write("y");
    EXPECT_EQ(testing::read_file(dir / "small.log"), "y");
}

TEST(LogOutputs, FileFollowsFileLevelAndTranscriptsAreRedacted)
{
    testing::TempDir dir;
    // The "off" filter silences the console alone; the records below must still reach the file.
    init({ .console_to_stderr = true, .log_dir = dir.path(), .filter_value = std::string("off") });
    // Level 3 lets info through and drops debug; level 4 below lets debug through as well.
    set_file_log_level(3);
    info("korvid_app_lib", "kept {}", redact("secret words"));
    debug("korvid_app_lib", "dropped");
    // In debug mode redact() leaves the text readable, which is why the second record shows the
    // spoken words.
    set_debug_mode(true);
    set_file_log_level(4);
    debug("korvid_app_lib", "shown {}", redact("spoken text"));
    set_debug_mode(false);

    auto const content = testing::read_file(dir / "korvid.log");
    EXPECT_NE(content.find("[INFO][korvid_app_lib] kept [REDACTED]"), std::string::npos) << content;
    EXPECT_EQ(content.find("dropped"), std::string::npos);
    EXPECT_NE(content.find("[DEBUG][korvid_app_lib] shown spoken text"), std::string::npos);
    // Set up again without a directory, so that later records do not go to the temporary one,
    // which is removed when the test ends.
    init({ .console_to_stderr = true });
}

TEST(LogOutputs, InvalidFilterValueIsReportedOnce)
{
    testing::TempDir dir;
    // The setup itself writes the warning, so the file has content without any log call here. A
    // bad value does not stop logging.
    init({ .console_to_stderr = true, .log_dir = dir.path(), .filter_value = std::string("korvid_app_lib=loud") });
    auto const content = testing::read_file(dir / "korvid.log");
    EXPECT_NE(content.find("[WARN][korvid_app_lib] Ignoring invalid KORVID_LOG value \"korvid_app_lib=loud\""),
        std::string::npos)
        << content;
    init({ .console_to_stderr = true });
}

}
}
