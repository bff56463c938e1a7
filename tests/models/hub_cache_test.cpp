/*
 * Builds small hub cache trees in a temporary folder and checks where cached model files are
 * looked for and in which order they are found. The fixture writes snapshot folders and ref files,
 * the lookup functions get the cache folders as arguments, and the results are compared as paths
 * relative to the temporary folder. Order is the main thing checked, since the first usable entry
 * wins. The folder list itself is tested from plain values, without touching the disk.
 */
#include "managers/model/hub_cache.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace korvid::managers::model {
namespace {

namespace fs = std::filesystem;

TEST(HubCacheDirs, FollowHfHomeAndPortableMode)
{
    fs::path const home = "/home/user";
    fs::path const profile = home / ".cache/huggingface/hub";
    fs::path const portable = "/opt/korvid/Data";
    struct Case {
        char const* label;
        HubCacheInputs inputs;
        std::vector<fs::path> expected;
    };
    // In portable mode the portable folder comes first, then the folder that would apply without
    // it: the profile cache when the fourth input is empty, "/data/hf/hub" when it is "/data/hf".
    // If both lead to the same folder it is listed once. With neither a home nor a set folder the
    // list is empty.
    Case const cases[] = {
        { "default", { std::nullopt, home, std::nullopt, std::nullopt }, { profile } },
        { "HF_HOME", { "/data/hf", home, std::nullopt, std::nullopt }, { "/data/hf/hub" } },
        { "portable, unset at start", { (portable / "huggingface").string(), home, portable, std::nullopt },
            { portable / "huggingface/hub", profile } },
        { "portable, set at start", { (portable / "huggingface").string(), home, portable, "/data/hf" },
            { portable / "huggingface/hub", "/data/hf/hub" } },
        { "portable, already the portable folder", { (portable / "huggingface").string(), home, portable,
            (portable / "huggingface").string() }, { portable / "huggingface/hub" } },
        { "no profile folder", { std::nullopt, std::nullopt, std::nullopt, std::nullopt }, {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(hub_cache_dirs(c.inputs), c.expected) << c.label;
}

class HubCache : public ::testing::Test {
protected:
    // A snapshot of the repository acme/speech-gguf in the given cache folder.
    fs::path snapshot(fs::path const& cache, std::string const& commit)
    {
        auto const path = cache / "models--acme--speech-gguf" / "snapshots" / commit;
        fs::create_directories(path);
        return path;
    }
    // The content is written exactly as given, so a test can add the blanks and line ends that the
    // reader has to trim.
    void ref(fs::path const& cache, std::string const& name, std::string const& content)
    {
        testing::write_file(cache / "models--acme--speech-gguf" / "refs" / name, content);
    }
    // The temporary folder differs from run to run; cutting it off lets the tests compare with
    // fixed strings.
    std::vector<std::string> names(std::vector<fs::path> const& paths)
    {
        std::vector<std::string> out;
        for (auto const& path : paths)
            out.push_back(path.lexically_relative(m_dir.path()).string());
        return out;
    }

    // Must stay above the two cache paths, because members are initialised in declaration order
    // and both are built from it.
    testing::TempDir m_dir;
    fs::path const m_first = m_dir / "one";
    fs::path const m_second = m_dir / "two";
};

TEST_F(HubCache, SnapshotsRankAskedRevisionThenMainThenTheRest)
{
    // Sorted by name alone, "aaa" would come first, so the expected order can only result from
    // ranking "pinned" and the commit of "main" ahead of it.
    snapshot(m_first, "aaa");
    snapshot(m_first, "main-commit");
    snapshot(m_first, "pinned");
    snapshot(m_first, "zzz");
    ref(m_first, "main", "main-commit\n");
    EXPECT_EQ(names(hub_snapshot_dirs({ m_first }, "acme/speech-gguf", "pinned")),
        (std::vector<std::string> { "one/models--acme--speech-gguf/snapshots/pinned",
            "one/models--acme--speech-gguf/snapshots/main-commit", "one/models--acme--speech-gguf/snapshots/aaa",
            "one/models--acme--speech-gguf/snapshots/zzz" }));

    // A ref named like the asked revision resolves it to its commit.
    ref(m_first, "stable", " zzz ");
    EXPECT_EQ(names(hub_snapshot_dirs({ m_first }, "acme/speech-gguf", "stable")).front(),
        "one/models--acme--speech-gguf/snapshots/zzz");

    // Rank before folder: the asked revision in the second cache beats "main" of the first.
    snapshot(m_second, "wanted");
    EXPECT_EQ(names(hub_snapshot_dirs({ m_first, m_second }, "acme/speech-gguf", "wanted")).front(),
        "two/models--acme--speech-gguf/snapshots/wanted");

    // A repository without a folder in the cache gives an empty list, not an error.
    EXPECT_TRUE(hub_snapshot_dirs({ m_first }, "acme/other", "main").empty());
}

TEST_F(HubCache, RefsAndRevisionsNeverLeaveTheSnapshotsFolder)
{
    snapshot(m_first, "real");
    // The target has to exist. Otherwise "../outside" would be dropped merely for being missing,
    // and the test would pass without the check on the path.
    fs::create_directories(m_first / "models--acme--speech-gguf" / "outside");
    ref(m_first, "main", "../outside");
    auto const found = names(hub_snapshot_dirs({ m_first }, "acme/speech-gguf", "../outside"));
    EXPECT_EQ(found, (std::vector<std::string> { "one/models--acme--speech-gguf/snapshots/real" }));

    // An unknown (empty) revision asks for no snapshot by name, and never for "snapshots" itself.
    EXPECT_EQ(names(hub_snapshot_dirs({ m_first }, "acme/speech-gguf", "")), found);
}

// A ref names one commit; a larger file is no ref and is not read whole.
TEST_F(HubCache, RefLargerThanTheBoundNamesNoCommit)
{
    snapshot(m_first, "aaa");
    snapshot(m_first, "zzz");
    struct Case {
        char const* label;
        std::size_t size;
        char const* first;
    };
    // The first result shows whether the ref was read: "zzz" leads only if "main" resolved to it,
    // otherwise name order puts "aaa" first.
    Case const cases[] = {
        { "at the bound", kHubRefMaxBytes, "one/models--acme--speech-gguf/snapshots/zzz" },
        { "one byte over", kHubRefMaxBytes + 1, "one/models--acme--speech-gguf/snapshots/aaa" },
        { "a megabyte", 1 << 20, "one/models--acme--speech-gguf/snapshots/aaa" },
    };
    for (auto const& c : cases) {
        std::string content = "zzz";
        // Trailing blanks are trimmed from a ref, so the padding changes the size but not the
        // commit it names.
        content.resize(c.size, ' ');
        ref(m_first, "main", content);
        auto const found = names(hub_snapshot_dirs({ m_first }, "acme/speech-gguf", ""));
        // An ignored ref changes only the order; both snapshots are still listed. The assertion
        // also guards the call to front() below.
        ASSERT_EQ(found.size(), 2u) << c.label;
        EXPECT_EQ(found.front(), c.first) << c.label;
    }
}

TEST_F(HubCache, FindsUsableCopiesAndListsDanglingLinks)
{
    auto const good = snapshot(m_first, "good");
    auto const dangling = snapshot(m_first, "dangling");
    auto const folder = snapshot(m_first, "folder");
    fs::create_directories(m_first / "models--acme--speech-gguf" / "blobs");
    auto const blob = m_first / "models--acme--speech-gguf" / "blobs" / "1234";
    testing::write_file(blob, "GGUF");
    fs::create_symlink(blob, good / "speech.gguf");
    fs::create_symlink(m_dir / "missing", dangling / "speech.gguf");
    // A folder that bears the file's name is not a copy, so this snapshot appears in neither
    // result.
    fs::create_directories(folder / "speech.gguf");

    auto const copies = names(hub_cached_copies({ m_first }, "acme/speech-gguf", "dangling", "speech.gguf"));
    EXPECT_EQ(copies, (std::vector<std::string> { "one/models--acme--speech-gguf/snapshots/dangling/speech.gguf",
                          "one/models--acme--speech-gguf/snapshots/good/speech.gguf" }));
    // The dangling link ranks first as the asked revision, yet it has no content to open, so the
    // search goes on to the copy in "good".
    auto const found = find_in_hub_cache({ m_first }, "acme/speech-gguf", "dangling", "speech.gguf");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, good / "speech.gguf");
    EXPECT_FALSE(find_in_hub_cache({ m_first }, "acme/speech-gguf", "folder", "other.gguf").has_value());
}

}
}
