// The settings file as users have it: damaged or far too large (set aside whole, and the user is
// told where it went), a link of a dotfile manager (written through, the link kept), links that
// are not followed (refused, saying why), and a data folder that cannot be written (a change is
// then not kept either). Rules about owners run as root and once more as an unprivileged user.

#include "settings_fixtures.hpp"
#include "support/unprivileged_user.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace korvid;
using namespace korvid::settings;
using korvid::testing::read_file;
using korvid::testing::SettingsFolder;
using korvid::testing::TestKeyring;
using korvid::testing::write_file;

namespace fs = std::filesystem;

namespace {

constexpr char kFolderVariable[] = "KORVID_TEST_SETTINGS_FOLDER";

std::unique_ptr<SettingsStore> open_in(fs::path const& folder)
{
    return std::make_unique<SettingsStore>(folder, std::make_shared<TestKeyring>(), korvid::testing::test_environment(),
        std::chrono::hours(1));
}

std::string stored_file(std::uint64_t paste_delay)
{
    return Json { { "settings", korvid::testing::current_stored_form([&](Json& s) { s["paste_delay_ms"] = paste_delay; }) } }.dump();
}

std::vector<std::string> entries(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the calling test once more as the unprivileged user, with `folder` (given to that user)
// in the environment.
void rerun_with_folder(fs::path const& folder)
{
    std::string problem;
    auto const user = korvid::testing::unprivileged_user(problem);
    ASSERT_TRUE(user) << problem;
    ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(folder.parent_path().c_str(), 0755), 0);
    EXPECT_TRUE(korvid::testing::rerun_as_unprivileged_user(*user, { { kFolderVariable, folder.string() } }));
}

}

TEST(SettingsFile, AFileThatCannotBeUsedIsSetAsideWholeAndTheUserIsTold)
{
    struct Case {
        char const* name;
        std::string content;
        std::string reason;
    };
    // Valid JSON, but more than a settings file ever holds: it is not read at all.
    std::string const huge = R"({"settings":{"paste_delay_ms":5},"filler":")" + std::string(5 * 1024 * 1024, 'x') + "\"}";
    Case const cases[] = {
        { "cut short", stored_file(777).substr(0, 300), "it is not a JSON object" },
        { "not an object", "[1, 2, 3]", "it is not a JSON object" },
        { "far too large", huge, "it is larger than 4 MiB" },
    };
    for (auto const& c : cases) {
        SettingsFolder folder;
        write_file(folder.file(), c.content);
        auto store = folder.open(std::make_shared<TestKeyring>());
        EXPECT_EQ(get_settings(*store).paste_delay_ms, 60u) << c.name;
        auto const aside = settings_file_set_aside(*store);
        ASSERT_TRUE(aside) << c.name;
        EXPECT_TRUE(read_file(*aside) == c.content) << c.name << ": the old file is kept as it was";
        EXPECT_EQ(store->key_value_store().set_aside_reason(), c.reason) << c.name;
        EXPECT_EQ(settings_file_not_used(*store), std::nullopt) << c.name;
        ASSERT_TRUE(store->flush()) << c.name;
        EXPECT_EQ(folder.read_stored()["paste_delay_ms"], 60) << c.name;
    }

    SettingsFolder fine;
    write_file(fine.file(), stored_file(777));
    auto store = fine.open(std::make_shared<TestKeyring>());
    EXPECT_EQ(get_settings(*store).paste_delay_ms, 777u);
    EXPECT_EQ(settings_file_set_aside(*store), std::nullopt);
}

// A dotfile manager's link: the settings are read from its target and every save replaces the
// target (beside itself); the link stays. Also a link whose target is not there yet.
static void written_through(fs::path const& folder)
{
    auto const data = folder / "data";
    auto const dotfiles = folder / "dotfiles";
    fs::create_directory(data);
    fs::create_directory(dotfiles);
    auto const link = data / kStoreFileName;
    auto const target = dotfiles / "korvid.json";
    write_file(target, stored_file(777));
    fs::create_symlink(target, link);
    {
        auto store = open_in(data);
        EXPECT_EQ(get_settings(*store).paste_delay_ms, 777u) << "read through the link";
        EXPECT_EQ(settings_file_not_used(*store), std::nullopt);
        update_settings(*store, [](AppSettings& s) { s.paste_delay_ms = 901; });
        ASSERT_TRUE(store->flush());
    }
    EXPECT_TRUE(fs::is_symlink(link)) << "the link is not cut";
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(json::parse(read_file(target)).value()["settings"]["paste_delay_ms"], 901);
    EXPECT_EQ(entries(data), std::vector<std::string> { kStoreFileName });
    EXPECT_EQ(entries(dotfiles), std::vector<std::string> { "korvid.json" }) << "no temporary file is left";
    EXPECT_EQ(get_settings(*open_in(data)).paste_delay_ms, 901u) << "the next start reads it back";

    // A link to a file that a fresh checkout has not made yet: the first save makes it.
    fs::remove(link);
    fs::remove(target);
    fs::create_symlink("../dotfiles/korvid.json", link);
    {
        auto store = open_in(data);
        update_settings(*store, [](AppSettings& s) { s.paste_delay_ms = 902; });
        ASSERT_TRUE(store->flush());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(json::parse(read_file(target)).value()["settings"]["paste_delay_ms"], 902);
}

TEST(SettingsFile, ALinkOfTheUsersOwnToTheirOwnFileIsWrittenThrough)
{
    if (korvid::testing::in_unprivileged_rerun()) {
        written_through(std::getenv(kFolderVariable));
        return;
    }
    korvid::testing::TempDir scratch;
    fs::create_directory(scratch / "root");
    written_through(scratch / "root");
    fs::create_directory(scratch / "user");
    rerun_with_folder(scratch / "user");
}

// Links that are not the user's own to their own regular file: the target is not read, nothing
// is written through them, and the user is told why.
TEST(SettingsFile, OtherLinksAreRefusedAndSayWhy)
{
    bool const as_root = !korvid::testing::in_unprivileged_rerun();
    korvid::testing::TempDir scratch;
    fs::path const folder = as_root ? scratch.path() : fs::path(std::getenv(kFolderVariable));
    struct Case {
        std::string name;
        fs::path target;   // where the link points
        std::string reason; // {} is the link, {1} the target
    };
    // Files of another user: as root, made and given away; as the user, the system's own.
    auto const others_file = folder / "others.json";
    auto const others_folder = folder / "others";
    if (as_root) {
        write_file(others_file, stored_file(777));
        ASSERT_EQ(::chown(others_file.c_str(), 65534, 65534), 0);
        fs::create_directory(others_folder);
        ASSERT_EQ(::chown(others_folder.c_str(), 65534, 65534), 0);
    }
    auto const other_file = as_root ? others_file : fs::path("/etc/hostname");
    auto const other_folder = as_root ? others_folder : fs::path("/etc");
    fs::create_directories(folder / "a-folder");
    std::vector<Case> const cases = {
        { "a folder", folder / "a-folder", "{0} links to {1}, which is not a regular file; it is not followed" },
        { "another user's file", other_file, "{0} links to {1}, which belongs to another user; it is not followed" },
        { "a missing file in another user's folder", other_folder / "korvid.json",
            "{0} links to {1}, which does not exist in a folder of the user's own; it is not followed" },
    };
    for (auto const& c : cases) {
        auto const data = folder / ("data-" + std::to_string(&c - cases.data()));
        fs::create_directory(data);
        auto const link = data / kStoreFileName;
        fs::create_symlink(c.target, link);
        auto const before = fs::is_regular_file(c.target) ? read_file(c.target) : std::string();
        auto store = open_in(data);
        EXPECT_EQ(get_settings(*store).paste_delay_ms, 60u) << c.name << ": not read";
        auto const reason = fmt::format(fmt::runtime(c.reason), link.string(), fs::weakly_canonical(c.target).string());
        EXPECT_EQ(settings_file_not_used(*store), reason) << c.name;
        update_settings(*store, [](AppSettings& s) { s.paste_delay_ms = 555; });
        auto const flushed = store->flush();
        ASSERT_FALSE(flushed) << c.name;
        EXPECT_EQ(flushed.error().message(), reason) << c.name;
        EXPECT_EQ(get_settings(*store).paste_delay_ms, 60u) << c.name << ": what was not saved is not shown as stored";
        EXPECT_TRUE(fs::is_symlink(link)) << c.name;
        if (fs::is_regular_file(c.target))
            EXPECT_TRUE(read_file(c.target) == before) << c.name;
    }
    if (as_root) {
        // A link that another user made in the data folder.
        auto const data = folder / "data-link-of-another";
        fs::create_directory(data);
        write_file(folder / "mine.json", stored_file(777));
        fs::create_symlink(folder / "mine.json", data / kStoreFileName);
        ASSERT_EQ(::lchown((data / kStoreFileName).c_str(), 65534, 65534), 0);
        auto store = open_in(data);
        EXPECT_EQ(get_settings(*store).paste_delay_ms, 60u);
        EXPECT_FALSE(store->flush());
        EXPECT_EQ(settings_file_not_used(*store),
            (data / kStoreFileName).string() + " is a link that belongs to another user; it is not followed");

        auto const user_folder = scratch / "for-the-user";
        fs::create_directory(user_folder);
        rerun_with_folder(user_folder);
    }
}

// Root ignores folder modes, so the read-only folder is the unprivileged user's own.
TEST(SettingsFile, AChangeThatCannotBeSavedIsNotKept)
{
    if (!korvid::testing::in_unprivileged_rerun()) {
        korvid::testing::TempDir parent;
        auto const folder = parent / "data";
        fs::create_directory(folder);
        write_file(folder / kStoreFileName, stored_file(60));
        std::string problem;
        auto const user = korvid::testing::unprivileged_user(problem);
        ASSERT_TRUE(user) << problem;
        ASSERT_EQ(::chown((folder / kStoreFileName).c_str(), user->uid, user->gid), 0);
        rerun_with_folder(folder);
        return;
    }
    fs::path const folder = std::getenv(kFolderVariable);
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    {
        auto store = open_in(folder);
        ASSERT_EQ(get_settings(*store).paste_delay_ms, 60u);
        update_settings(*store, [](AppSettings& s) { s.paste_delay_ms = 777; });
        auto const flushed = store->flush();
        ASSERT_FALSE(flushed);
        EXPECT_NE(flushed.error().message().find("Permission denied"), std::string::npos) << flushed.error().message();
        EXPECT_EQ(get_settings(*store).paste_delay_ms, 60u) << "the run goes on with what the next start reads";
    }
    EXPECT_EQ(get_settings(*open_in(folder)).paste_delay_ms, 60u);

    // Writable again: the next change is saved.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    {
        auto store = open_in(folder);
        update_settings(*store, [](AppSettings& s) { s.paste_delay_ms = 777; });
        ASSERT_TRUE(store->flush());
    }
    EXPECT_EQ(get_settings(*open_in(folder)).paste_delay_ms, 777u);
}
