// Dictations while the history cannot be written: its database held locked by another program,
// and a disk that is full. The text is pasted either way, the user is told, and nothing that
// could be kept is lost.

#include "pipeline_fixture.hpp"

#include "support/sqlite_lock.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvid::testing {
namespace {

using A = ShortcutActivation;
using notices::NoticeCode;

// A small file system of its own, mounted for one test (tests run as root) and gone with it.
class SmallDisk {
public:
    SmallDisk(fs::path folder, char const* size) : m_folder(std::move(folder))
    {
        fs::create_directories(m_folder);
        m_mounted = ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, (std::string("mode=0700,size=") + size).c_str()) == 0;
        m_error = m_mounted ? "" : std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    std::string const& error() const { return m_error; }
    // Writes a file until the disk takes no more.
    void fill() const
    {
        std::ofstream filler(m_folder / "filler", std::ios::binary);
        std::string const block(4096, 'f');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) { }
    }
    void make_room() const { fs::remove(m_folder / "filler"); }

private:
    fs::path m_folder;
    bool m_mounted { false };
    std::string m_error;
};

class HistoryFaults : public PipelineTest {
protected:
    void dictate(std::string const& words)
    {
        key("transcribe", true, A::Toggle);
        speak(words);
        key("transcribe", true, A::Toggle);
    }

    // The dictation's notice stays: it is in the store, and no clear followed its raise.
    void expect_notice_stays(NoticeCode code) const
    {
        auto const active = m_notices->store()->active();
        EXPECT_TRUE(std::any_of(active.begin(), active.end(), [&](notices::Notice const& n) { return n.code == code; }))
            << "the notice that this dictation raised is gone after its paste";
        auto const changes = m_notices->changes();
        auto const first = std::find_if(changes.begin(), changes.end(), [&](auto const& c) { return c && c->code == code; });
        ASSERT_NE(first, changes.end());
        EXPECT_TRUE(std::all_of(first, changes.end(), [](auto const& c) { return c.has_value(); }))
            << "a notices-changed event cleared it";
    }

    std::optional<notices::Notice> raised(NoticeCode code) const
    {
        for (auto const& notice : m_notices->raised())
            if (notice.code == code)
                return notice;
        return std::nullopt;
    }

    std::vector<fs::path> recordings() const
    {
        std::vector<fs::path> found;
        for (auto const& entry : fs::directory_iterator(m_app->history->recordings_dir()))
            if (entry.path().filename().string().starts_with("korvid-"))
                found.push_back(entry.path());
        return found;
    }
};

// Another program holds the history database (the real sqlite3 shell inside a transaction):
// the recording is kept, the entry waits and is stored once the lock is gone, and the notice
// that says so stays after the paste until the next dictation that is stored withdraws it.
TEST_F(HistoryFaults, ALockedDatabaseKeepsTheRecordingAndStoresTheEntryLater)
{
    auto locker = SqliteLock::hold(m_app->history->database_path(), "EXCLUSIVE");
    ASSERT_TRUE(locker) << locker.error().message();
    auto target = focused_target();
    dictate("hello world");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "hello world" });

    auto const kept = recordings();
    ASSERT_EQ(kept.size(), 1u) << "the recording is on disk although the database was locked";
    auto const notice = raised(NoticeCode::RecordingFailed);
    ASSERT_TRUE(notice) << "the user is told that the entry waits";
    EXPECT_EQ(notice->level, notices::NoticeLevel::Warning);
    EXPECT_NE(notice->detail->find("could not be stored in the history yet"), std::string::npos) << *notice->detail;
    EXPECT_NE(notice->detail->find(kept[0].string()), std::string::npos) << *notice->detail;
    expect_notice_stays(NoticeCode::RecordingFailed);

    // Once the other program lets go, the entry is stored with its recording, before the next
    // dictation's; that dictation withdraws the notice.
    (*locker)->release();
    dictate("good day");
    EXPECT_EQ(wait_for_completion(2)["outcome"], "typed");
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].file_name, kept[0].filename().string());
    EXPECT_EQ(entries[1].transcription_text, "hello world");
    EXPECT_EQ(entries[0].transcription_text, "good day");
    EXPECT_EQ(m_app->history->kept_entry_count(), 0u);
    EXPECT_TRUE(m_notices->store()->active().empty());
    EXPECT_FALSE(m_notices->changes().back().has_value()) << "the last event withdrew the notice";
}

// The recordings folder on a small file system that is full: the WAV cannot be written, the
// text is pasted, its entry is kept without the recording, and the notice says so and stays.
TEST_F(HistoryFaults, AFullDiskKeepsTheEntryWithoutItsRecording)
{
    SmallDisk const disk(m_app->history->recordings_dir(), "64k");
    ASSERT_EQ(disk.error(), "") << "mounting a small tmpfs failed";
    disk.fill();

    auto target = focused_target();
    dictate("hello world");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "hello world" });

    auto const notice = raised(NoticeCode::RecordingFailed);
    ASSERT_TRUE(notice) << "a recording lost to a full disk is not silent";
    EXPECT_EQ(notice->level, notices::NoticeLevel::Error);
    EXPECT_TRUE(notice->detail->starts_with("The recording could not be saved (")) << *notice->detail;
    EXPECT_NE(notice->detail->find(std::strerror(ENOSPC)), std::string::npos) << *notice->detail;
    EXPECT_NE(notice->detail->find("kept in the history without its recording"), std::string::npos) << *notice->detail;
    expect_notice_stays(NoticeCode::RecordingFailed);
    EXPECT_TRUE(recordings().empty()) << "no half-written recording is left";
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 1u) << "the text is kept";
    EXPECT_EQ(entries[0].transcription_text, "hello world");
    EXPECT_FALSE(fs::exists(m_app->history->recording_path(entries[0].file_name)));
}

// The whole data folder on a small file system that fills: neither the recording nor the entry
// can be written. The text is kept in memory and stored once there is room again.
TEST_F(HistoryFaults, AFullDataFolderKeepsTheTextUntilThereIsRoom)
{
    SmallDisk const disk(m_dir.path() / "small", "1m");
    ASSERT_EQ(disk.error(), "") << "mounting a small tmpfs failed";
    auto history = managers::history::HistoryManager::create_in(m_dir.path() / "small",
        managers::history::HistorySettings::from_store(*m_store), *m_events);
    ASSERT_TRUE(history) << history.error().message();
    m_app->history = std::make_shared<managers::history::HistoryManager>(std::move(history).value());
    disk.fill();

    auto target = focused_target();
    dictate("hello world");
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    EXPECT_EQ(target->pasted(), std::vector<std::string> { "hello world" });
    EXPECT_EQ(m_app->history->kept_entry_count(), 1u);
    auto const active = m_notices->store()->active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].code, NoticeCode::RecordingFailed);
    EXPECT_NE(active[0].detail->find("its recording could not be saved"), std::string::npos) << *active[0].detail;
    expect_notice_stays(NoticeCode::RecordingFailed);

    disk.make_room();
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 1u) << "stored once there is room";
    EXPECT_EQ(entries[0].transcription_text, "hello world");
    EXPECT_EQ(m_app->history->kept_entry_count(), 0u);
}

}
}
