// Transcripts, recordings and logs are their owner's alone: another local user on the machine
// reads nothing of them, neither what this version writes nor what an earlier one left open.

#include "support/build_paths.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "managers/audio/recording_files.hpp"
#include "managers/history/history_manager.hpp"
#include "portable/private_data.hpp"
#include "support/other_user.hpp"
#include "support/run_program.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"
#include "support/x_server.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace korvid;
namespace fs = std::filesystem;
using korvid::testing::readable_by_another_user;

namespace {


mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<fs::path> everything_under(fs::path const& folder)
{
    std::vector<fs::path> paths { folder };
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(entry.path());
    return paths;
}

void write_with_mode(fs::path const& path, std::string const& content, mode_t mode)
{
    fs::create_directories(path.parent_path());
    korvid::testing::write_file(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class PrivateData : public ::testing::Test {
protected:
    PrivateData()
    {
        // A home folder that others may pass through, as most are.
        ::chmod(m_root.path().c_str(), 0755);
        fs::create_directories(m_root / "home");
    }

    korvid::testing::TempDir m_root;
    fs::path const m_data = m_root / "share" / "korvid";
};

}

// What an earlier version left with the umask's modes is narrowed when Korvid starts: the real
// program runs once, and afterwards another user can read, list or enter nothing of the folder.
TEST_F(PrivateData, AStartNarrowsWhatWasLeftOpen)
{
    struct Left {
        fs::path path;
        mode_t mode;
        mode_t expected;
    };
    std::vector<Left> const left = {
        { "history.db", 0644, 0600 },
        { "history.db-wal", 0644, 0600 },
        { "recordings/korvid-1700000000.wav", 0644, 0600 },
        { "logs/korvid.log", 0666, 0600 },
        { "korvid-latenz.jsonl", 0644, 0600 },
        { "llm/model.gguf.partial", 0644, 0600 },
        { "training/korvid-training.jsonl", 0644, 0600 },
        { "hooks/transcription", 0755, 0700 }, // stays runnable by its owner
        { "settings_store.json", 0600, 0600 },
    };
    for (auto const& file : left)
        write_with_mode(m_data / file.path, "private words", file.mode);
    for (auto const& folder : { m_data, m_data / "recordings", m_data / "logs", m_data / "llm" })
        ::chmod(folder.c_str(), 0755);
    ASSERT_FALSE(readable_by_another_user(everything_under(m_data)).empty()) << "the fixture leaves nothing open";

    auto const outcome = korvid::testing::run_program(std::string(korvid::testing::binary_dir()) + "/korvid", { "--list-models" },
        { { "HOME", (m_root / "home").string() }, { "XDG_DATA_HOME", (m_root / "share").string() }, { "PATH", "/usr/bin:/bin" } });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;

    EXPECT_EQ(mode_of(m_data), 0700u);
    for (auto const& file : left)
        EXPECT_EQ(mode_of(m_data / file.path), file.expected) << file.path;
    EXPECT_EQ(mode_of(m_data / "logs" / "korvid.log"), 0600u);
    auto const readable = readable_by_another_user(everything_under(m_data));
    EXPECT_TRUE(readable.empty()) << "readable by another user: " << ::testing::PrintToString(readable);
}

// What is written during a run is private from the start, whatever the umask: the data folder,
// the history database and its journal, the recordings, the log.
TEST_F(PrivateData, NewFilesAreTheOwnersAlone)
{
    mode_t const umask_before = ::umask(0);
    auto made = portable::make_folder_private(m_data);
    ASSERT_TRUE(made) << made.error().message();
    events::NullEventEmitter events;
    managers::history::HistorySettings settings {
        [] { return settings::RecordingRetentionPeriod::Never; },
        [] { return std::uint64_t(5); },
    };
    auto history = managers::history::HistoryManager::create_in(m_data, settings, events);
    ASSERT_TRUE(history) << history.error().message();
    std::vector<float> const samples(16000, 0.25f);
    auto dictation = managers::audio::save_recording_file(*history, managers::audio::RecordingOrigin::Dictation, 1700000000, samples);
    ASSERT_TRUE(dictation) << dictation.error().message();
    auto imported = managers::audio::save_recording_file(*history, managers::audio::RecordingOrigin::Import, 1700000000123, samples);
    ASSERT_TRUE(imported) << imported.error().message();
    managers::history::HistoryEntry entry;
    entry.file_name = *dictation;
    entry.transcription_text = "private words";
    ASSERT_TRUE(history->save_entry(entry));
    ::umask(umask_before);

    EXPECT_EQ(mode_of(m_data), 0700u);
    EXPECT_EQ(mode_of(m_data / "history.db"), 0600u);
    EXPECT_EQ(mode_of(m_data / "recordings" / *dictation), 0600u);
    EXPECT_EQ(mode_of(m_data / "recordings" / *imported), 0600u);
    // Opened up from inside (the data folder alone), the files still refuse another user.
    ::chmod(m_data.c_str(), 0755);
    ::chmod((m_data / "recordings").c_str(), 0755);
    auto const readable = readable_by_another_user({ m_data / "history.db", m_data / "recordings" / *dictation,
        m_data / "recordings" / *imported });
    EXPECT_TRUE(readable.empty()) << "readable by another user: " << ::testing::PrintToString(readable);
}

// A data folder its owner made read-only: the windowed program says in a window what is wrong
// and where, stays until the user has read it, and changes no mode. Run as an unprivileged user
// (root may write anywhere) against a real read-only folder and a private X server.
TEST_F(PrivateData, AReadOnlyDataFolderIsExplainedInAWindowAndLeftAsItIs)
{
    constexpr char kRoot[] = "KORVID_TEST_READ_ONLY_ROOT";
    if (korvid::testing::in_unprivileged_rerun()) {
        fs::path const root = std::getenv(kRoot);
        auto server = korvid::testing::XServer::start();
        ASSERT_TRUE(server) << server.error().message();
        std::map<std::string, std::string> const environment { { "DISPLAY", (*server)->display() },
            { "HOME", (root / "home").string() }, { "XDG_DATA_HOME", (root / "share").string() },
            { "XDG_CONFIG_HOME", (root / "config").string() }, { "XDG_CACHE_HOME", (root / "cache").string() },
            { "XDG_RUNTIME_DIR", (root / "runtime").string() }, { "NO_AT_BRIDGE", "1" }, { "PATH", "/usr/bin:/bin" } };
        platform::process::SpawnOptions options;
        options.program = fs::path(korvid::testing::binary_dir()) / "korvid";
        options.environment.assign(environment.begin(), environment.end());
        auto korvid = platform::process::spawn(options);
        ASSERT_TRUE(korvid) << korvid.error().message();
        struct End {
            platform::process::Child& child;
            ~End() { child.kill(); child.wait_for(std::chrono::seconds(10)); }
        } const end { *korvid->child };

        // The window: a top-level window of the program's name, while the program waits for the
        // user to close it.
        std::string windows;
        bool const shown = korvid::testing::eventually([&] {
            windows = korvid::testing::run_program("/usr/bin/xwininfo", { "-display", (*server)->display(), "-root", "-tree" },
                environment).out;
            return windows.find("\"Korvid\": (\"korvid\" \"Korvid\")") != std::string::npos || korvid->child->try_wait();
        }, std::chrono::seconds(60), std::chrono::milliseconds(100));
        EXPECT_TRUE(shown) << windows;
        ASSERT_FALSE(korvid->child->try_wait()) << "the program ended without a window";
        korvid->child->kill();
        korvid->child->wait_for(std::chrono::seconds(10));
        std::string said;
        char buffer[4096];
        for (ssize_t got; (got = ::read(korvid->stderr_read.get(), buffer, sizeof buffer)) > 0;)
            said.append(buffer, std::size_t(got));
        auto const data = (root / "share" / "korvid").string();
        EXPECT_NE(said.find("its data folder " + data + " is read-only"), std::string::npos) << said;
        EXPECT_NE(said.find("chmod u+w \"" + data + "\""), std::string::npos) << said;
        return;
    }
    std::string problem;
    auto const user = korvid::testing::unprivileged_user(problem);
    ASSERT_TRUE(user) << problem;
    for (auto const* folder : { "home", "share/korvid", "config", "cache", "runtime" })
        fs::create_directories(m_root / folder);
    for (auto const& path : everything_under(m_root.path()))
        ASSERT_EQ(::lchown(path.c_str(), user->uid, user->gid), 0) << path;
    ASSERT_EQ(::chmod((m_root / "runtime").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(m_data.c_str(), 0555), 0);
    EXPECT_TRUE(korvid::testing::rerun_as_unprivileged_user(*user, { { kRoot, m_root.path().string() } }));
    EXPECT_EQ(mode_of(m_data), 0555u) << "the user's read-only folder keeps its mode";
}
