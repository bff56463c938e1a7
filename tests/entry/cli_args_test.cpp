/*
 * Checks the command line from a list of arguments to the exit code of the real program. Most
 * tests go through parse, which yields either the parsed arguments or an exit with its code,
 * output and error text. Questions such as whether a request is headless, or which verbs it holds
 * for a running instance, are then put to the parsed value. The last test starts the built program
 * in an empty home folder and compares what reaches the process's own streams and exit code.
 */
#include "support/build_paths.hpp"
#include "lib/cli_args.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace korvid {
namespace {

// Takes the list by value, because the program name has to go in front as argument zero without
// changing the caller's list. Tests that expect one outcome use std::get on the result, which
// throws std::bad_variant_access when the other one came back.
std::variant<CliArgs, CliArgs::Exit> parse(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "/usr/bin/korvid");
    return CliArgs::parse_from(arguments);
}

TEST(CommandLine, AcceptedArgumentLists)
{
    // The expected value is compared as a whole, so a case also fails when an argument changes a
    // field the case does not name. Designated initializers must follow the order of the fields in
    // CliArgs, not that of the command line: --repeat=0 comes first in its case, but device_index
    // is written first.
    struct Case {
        std::vector<std::string> arguments;
        CliArgs expected;
    };
    CliArgs none;
    // Each case names only the fields it sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    std::vector<Case> const cases = {
        { {}, none },
        { { "--start-hidden", "--no-tray" }, { .start_hidden = true, .no_tray = true } },
        { { "-f", "rec.wav", "--json", "--repeat", "3" },
            { .transcribe_file = "rec.wav", .repeat = 3, .json = true } },
        { { "-frec.wav" }, { .transcribe_file = "rec.wav" } },
        { { "--transcribe-file=a b.wav", "--model=x" }, { .transcribe_file = "a b.wav", .model = "x" } },
        { { "--repeat", "+4" }, { .repeat = 4 } },
        { { "--repeat=0", "--device-index", "18446744073709551615" },
            { .device_index = 18446744073709551615ull, .repeat = 0 } },
        { { "--model", "x" }, { .model = "x" } },
        { { "--list-models", "--list-devices", "--transcribe-file", "a.wav" },
            { .transcribe_file = "a.wav", .list_devices = true, .list_models = true } },
        { { "--cancel", "--debug", "--toggle-transcription", "--toggle-post-process" },
            { .toggle_transcription = true, .toggle_post_process = true, .cancel = true, .debug = true } },
        { { "--stop-transcription", "--start-transcription" }, { .start_transcription = true, .stop_transcription = true } },
        { { "--toggle-command-mode", "--start-post-process", "--stop-post-process", "--start-command-mode", "--stop-command-mode" },
            { .toggle_command_mode = true, .start_post_process = true, .stop_post_process = true, .start_command_mode = true,
                .stop_command_mode = true } },
    };
#pragma GCC diagnostic pop
    for (auto const& c : cases) {
        auto const outcome = parse(c.arguments);
        auto const* args = std::get_if<CliArgs>(&outcome);
        // The text after << is evaluated only when the assertion fails. The outcome then holds an
        // Exit, so this std::get cannot throw.
        ASSERT_NE(args, nullptr) << ::testing::PrintToString(c.arguments) << ": " << std::get<CliArgs::Exit>(outcome).err;
        EXPECT_EQ(*args, c.expected) << ::testing::PrintToString(c.arguments);
    }
}

TEST(CommandLine, RequestsForTheRunningInstanceInTheOrderTheyAreServed)
{
    auto flags = [](std::vector<std::string> const& arguments) {
        std::vector<std::string_view> out;
        for (auto const& verb : std::get<CliArgs>(parse(arguments)).verbs())
            out.push_back(verb.flag);
        return out;
    };
    // The order given does not count: --cancel is typed first here and comes out last.
    EXPECT_EQ(flags({ "--cancel", "--stop-command-mode", "--toggle-post-process" }),
        (std::vector<std::string_view> { "--toggle-post-process", "--stop-command-mode", "--cancel" }));
    // --debug beside a verb does not prevent the hand-over, while --start-hidden alone holds no
    // verb to hand over.
    EXPECT_TRUE(std::get<CliArgs>(parse({ "--start-command-mode", "--debug" })).is_hand_over_request());
    EXPECT_FALSE(std::get<CliArgs>(parse({ "--start-hidden" })).is_hand_over_request());
    // A headless request always runs by itself.
    EXPECT_FALSE(std::get<CliArgs>(parse({ "--list-models", "--toggle-transcription" })).is_hand_over_request());
    // Every dictation binding is reachable by a toggle, a press and a release, the cancel key by a press.
    for (auto const* binding : { "transcribe", "transcribe_with_post_process", "korvid_command" })
        for (auto kind : { CliVerbKind::Toggle, CliVerbKind::Press, CliVerbKind::Release })
            EXPECT_FALSE(cli_verb_flag(binding, kind).empty()) << binding;
    // Cancel is a kind of its own, apart from toggle, press and release.
    EXPECT_EQ(cli_verb_flag("cancel", CliVerbKind::Cancel), "--cancel");
}

TEST(CommandLine, HeadlessRequestIsAnyFileOrListing)
{
    // --model and --json only modify a request. Without a file or a listing there is nothing to
    // run headless.
    EXPECT_FALSE(std::get<CliArgs>(parse({ "--model", "x", "--json" })).is_headless_request());
    EXPECT_TRUE(std::get<CliArgs>(parse({ "-f", "a.wav" })).is_headless_request());
    EXPECT_TRUE(std::get<CliArgs>(parse({ "--list-devices" })).is_headless_request());
    EXPECT_TRUE(std::get<CliArgs>(parse({ "--list-models" })).is_headless_request());
}

// A flag may appear once and takes no value after "=". Numbers are plain decimal: a minus sign,
// letters, an empty text and a 0x prefix are refused. The largest accepted index is
// 18446744073709551615, and the case here is one more, which no longer fits 64 bits. The worker
// flag is refused when it follows another option.
TEST(CommandLine, UsageErrorsExitWithTwoOnStandardError)
{
    // The byte 0xff never occurs in UTF-8, so that model name is not valid text. Its literal is
    // split in two because a hex escape takes every hex digit that follows and would swallow the
    // "a" of "all".
    std::vector<std::vector<std::string>> const cases = {
        { "--toggle-transcription", "--toggle-transcription" },
        { "--transcribe-file=" },
        { "--repeat", "-1" },
        { "--repeat", "abc" },
        { "--repeat", "" },
        { "--repeat", "0x10" },
        { "--device-index", "18446744073709551616" },
        { "--version" },
        { "positional" },
        { "--model" },
        { "--model", "sm\xff" "all" },
        { "--debug", "--transcribe-worker" },
        { "--start-hidden=true" },
        { "--start-transcription", "--start-transcription" },
        { "--stop-transcription=1" },
        { "--start-command-mode=yes" },
        { "--toggle-command-mode", "--toggle-command-mode" },
    };
    for (auto const& arguments : cases) {
        auto const outcome = parse(arguments);
        auto const* exit = std::get_if<CliArgs::Exit>(&outcome);
        ASSERT_NE(exit, nullptr) << ::testing::PrintToString(arguments);
        EXPECT_EQ(exit->code, 2) << ::testing::PrintToString(arguments);
        // Usage errors leave standard output empty, so a script that reads it never takes an error
        // text for a result. Help goes the other way, to standard output with code 0.
        EXPECT_TRUE(exit->out.empty());
        EXPECT_NE(exit->err.find("Usage: korvid [OPTIONS]"), std::string::npos) << exit->err;
        EXPECT_NE(exit->err.find("--help"), std::string::npos) << exit->err;
    }
}

TEST(CommandLine, HelpListsEveryOptionInOrder)
{
    auto const exit = std::get<CliArgs::Exit>(parse({ "-h" }));
    EXPECT_EQ(exit.code, 0);
    EXPECT_TRUE(exit.out.starts_with("Korvid - Diktat mit KI-Bereinigung\n")) << exit.out;
    EXPECT_NE(exit.out.find("Usage: korvid [OPTIONS]"), std::string::npos);
    std::string_view const in_order[] = { "--start-hidden", "--no-tray", "--toggle-transcription",
        "--toggle-post-process", "--start-transcription", "--stop-transcription", "--cancel", "--debug", "-f,--transcribe-file <WAV>", "--model <MODEL>",
        "--device-index <N>", "--list-devices", "--list-models", "--repeat <N>", "--json", "-h,--help" };
    std::size_t position = 0;
    for (auto option : in_order) {
        // The search starts at the previous hit, not at the beginning, so an option printed before
        // its predecessor is not found and the test fails.
        auto const found = exit.out.find(option, position);
        ASSERT_NE(found, std::string::npos) << option << " in\n" << exit.out;
        position = found;
    }
    EXPECT_NE(exit.out.find("List the transcribe compute devices (with indices) and exit"), std::string::npos);
    EXPECT_NE(exit.out.find("Print help"), std::string::npos);
}

TEST(CommandLine, TheProgramEndsWithTheParsersExitCodes)
{
    testing::TempDir home;
    // HOME points to an empty folder so that the check at the end can see anything the program
    // leaves there.
    std::map<std::string, std::string> const env { { "HOME", home.path().string() } };
    // The variable has the same name as the namespace. Before "::" only namespaces and types are
    // looked up, so korvid::testing still resolves, even inside this initializer.
    auto const korvid = std::string(korvid::testing::binary_dir()) + "/korvid";

    auto const help = testing::run_program(korvid, { "--help" }, env);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--transcribe-file"), std::string::npos);

    // --version is not an option of this program, so it serves as a sure usage error, and the
    // message has to name it.
    auto const bad = testing::run_program(korvid, { "--version" }, env);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_TRUE(bad.out.empty());
    EXPECT_NE(bad.err.find("--version"), std::string::npos);
    // Nothing was started or written for a usage error.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}
}
