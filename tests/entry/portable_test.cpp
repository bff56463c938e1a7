/*
 * Checks when a folder counts as a portable copy, what detection changes in it, and where user
 * data goes by the environment. detect_in runs the detection and keeps its messages, so a test can
 * compare the returned path, the log lines and the files left on disk. One test starts itself
 * again as another user, because root could not see the refusal. HF_HOME and the remembered hub
 * home belong to the whole process and outlast the test that set them.
 */
#include "portable/portable.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::portable {
namespace {

struct Detection {
    std::optional<std::filesystem::path> data;
    std::vector<std::string> messages;
};

Detection detect_in(std::filesystem::path const& folder)
{
    Detection result;
    // Each line is copied into a string, since a view need not stay valid after the callback
    // returns.
    result.data = detect(folder, [&](std::string_view line) { result.messages.emplace_back(line); });
    return result;
}

TEST(PortableMode, MarkerAndDataFolderRules)
{
    // The current text counts after leading white space and with anything behind it, and Data is
    // created when absent. Any other marker content counts only beside an existing Data, and is
    // then rewritten. So "vesko portable mode" with Data is portable and upgraded, while an empty
    // marker without Data is neither.
    struct Case {
        std::string_view name;
        std::optional<std::string> marker; // absent: no marker file
        bool data_exists;
        bool portable;
        bool upgraded;
    };
    Case const cases[] = {
        { "no marker", std::nullopt, true, false, false },
        { "current marker", std::string("Vesko Portable Mode"), true, true, false },
        { "current marker with line end and words", std::string("Vesko Portable Mode\nmore"), true, true, false },
        { "current marker after white space", std::string("  \nVesko Portable Mode"), true, true, false },
        { "current marker after Unicode white space", std::string("\u2003\u00A0\u3000Vesko Portable Mode\u2028"), false, true, false },
        { "current marker creates Data", std::string("Vesko Portable Mode"), false, true, false },
        { "legacy empty marker beside Data", std::string(""), true, true, true },
        { "lower-case marker beside Data", std::string("vesko portable mode"), true, true, true },
        { "legacy empty marker without Data", std::string(""), false, false, false },
        { "foreign bytes without Data", std::string("\xff\xfe"), false, false, false },
    };
    for (auto const& c : cases) {
        testing::TempDir folder;
        // No marker and an empty marker are different cases: the first writes no file, the second
        // a file of zero bytes.
        if (c.marker)
            testing::write_file(folder / "portable", *c.marker);
        if (c.data_exists)
            std::filesystem::create_directory(folder / "Data");

        auto const detection = detect_in(folder.path());
        EXPECT_EQ(detection.data.has_value(), c.portable) << c.name;
        if (c.portable) {
            EXPECT_EQ(*detection.data, std::filesystem::absolute(folder / "Data")) << c.name;
            EXPECT_TRUE(std::filesystem::is_directory(folder / "Data")) << c.name;
            // Guards the index below, which takes the last message but one. After an upgrade the
            // list is longer, because the upgrade line comes first.
            ASSERT_GE(detection.messages.size(), 2u) << c.name;
            EXPECT_EQ(detection.messages[detection.messages.size() - 2], "[portable] data dir: " + detection.data->string());
            EXPECT_EQ(getenv("HF_HOME"), (*detection.data / "huggingface").string()) << c.name;
        } else {
            // HF_HOME may still hold the path from an earlier portable case, so it says nothing
            // here.
            EXPECT_TRUE(detection.messages.empty()) << c.name;
            EXPECT_EQ(std::filesystem::exists(folder / "Data"), c.data_exists) << c.name;
        }
        bool const upgrade_reported = !detection.messages.empty()
            && detection.messages.front() == "[portable] upgrading legacy empty marker to magic string";
        EXPECT_EQ(upgrade_reported, c.upgraded) << c.name;
        if (c.upgraded) {
            EXPECT_EQ(testing::read_file(folder / "portable"), "Vesko Portable Mode") << c.name;
        } else if (c.marker) {
            // A marker that was not upgraded keeps its exact bytes, including white space or words
            // around the text.
            EXPECT_EQ(testing::read_file(folder / "portable"), *c.marker) << c.name;
        }
    }
}

// Root ignores folder modes, so the refusal is seen in a run as an unprivileged user, who owns
// the read-only folder as a user of a portable copy would.
TEST(PortableMode, DataFolderThatCannotBeCreatedMeansNotPortable)
{
    constexpr char kFolder[] = "KORVID_TEST_PORTABLE_FOLDER";
    // The body runs twice. The first run, as root, prepares the folder and starts the second,
    // which takes this branch, finds the path in the variable and makes the real checks.
    if (testing::in_unprivileged_rerun()) {
        ASSERT_NE(::geteuid(), 0u);
        EXPECT_FALSE(detect_in(std::getenv(kFolder)).data.has_value());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(std::getenv(kFolder)) / "Data"));
        return;
    }
    ASSERT_EQ(::geteuid(), 0u) << "the test makes a folder of another user, which needs root";
    std::string problem;
    auto const user = testing::unprivileged_user(problem);
    ASSERT_TRUE(user) << problem;
    testing::TempDir parent;
    // The other user must be able to pass through the parent. Otherwise the marker could not be
    // reached, and detection would fail for a different reason than the one tested.
    ASSERT_EQ(::chmod(parent.path().c_str(), 0755), 0);
    auto const folder = parent.path() / "copy";
    std::filesystem::create_directory(folder);
    testing::write_file(folder / "portable", "Vesko Portable Mode");
    ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chown((folder / "portable").c_str(), user->uid, user->gid), 0);
    // Mode 0555 lets the owner read the marker but create nothing beside it. It is set last, after
    // the marker is in place.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_TRUE(testing::rerun_as_unprivileged_user(*user, { { kFolder, folder.string() } }));
}

TEST(PortableMode, DataFolderNamedAsAFileStillCounts)
{
    testing::TempDir folder;
    testing::write_file(folder / "portable", "");
    testing::write_file(folder / "Data", "not a folder");
    // Both exist, so the legacy marker is upgraded; the data path then exists and is used as is.
    auto const detection = detect_in(folder.path());
    EXPECT_TRUE(detection.data.has_value());
    EXPECT_EQ(testing::read_file(folder / "portable"), "Vesko Portable Mode");
}

TEST(DataFolder, FollowsXdgDataHomeThenHome)
{
    using Env = std::map<std::string, std::string>;
    // The returned function holds its own copy of the map, because the argument is a temporary
    // that is gone after the call's expression.
    auto lookup = [](Env const& env) {
        return [env](char const* name) -> std::optional<std::string> {
            auto found = env.find(name);
            return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
    };
    EXPECT_EQ(user_data_dir(lookup({ { "XDG_DATA_HOME", "/x/data" }, { "HOME", "/home/u" } })).value(), "/x/data/korvid");
    // A relative XDG_DATA_HOME is ignored as if it were not set, so the path falls back to HOME.
    // With neither variable there is no path but an error.
    EXPECT_EQ(user_data_dir(lookup({ { "XDG_DATA_HOME", "relative" }, { "HOME", "/home/u" } })).value(),
        "/home/u/.local/share/korvid");
    EXPECT_EQ(user_data_dir(lookup({ { "HOME", "/home/u" } })).value(), "/home/u/.local/share/korvid");
    EXPECT_EQ(user_data_dir(lookup({})).error().message(), "unknown path");
}

TEST(DataFolder, StartupHubHomeKeepsTheFirstValue)
{
    // Detection overwrites HF_HOME, so a value read after it would no longer be the user's; the
    // first one stored therefore wins. It lasts as long as the process, so this check needs no
    // earlier call to have stored another.
    remember_original_hf_home(std::string("/user/hub"));
    remember_original_hf_home(std::string("/later"));
    EXPECT_EQ(startup_hf_home(), "/user/hub");
    EXPECT_EQ(data_dir(), std::nullopt); // init has not run in this process
}

}
}
