// Dictations while the history cannot be written: its database held locked by another program,
// and a disk that is full. The text is pasted either way, the user is told, and nothing that
// could be kept is lost.

#include "pipeline_fixture.hpp"

#include "managers/history/sqlite_connection.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvid::testing {
namespace {

using A = ShortcutActivation;
using notices::NoticeCode;

class HistoryFaults : public PipelineTest {
protected:
    void dictate(std::string const& words)
    {
        key("transcribe", true, A::Toggle);
        speak(words);
        key("transcribe", true, A::Toggle);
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

TEST_F(HistoryFaults, ALockedDatabaseKeepsTheRecordingAndStoresTheEntryLater)
{
    auto locker = managers::history::Connection::open(m_app->history->database_path());
    ASSERT_TRUE(locker) << locker.error().message();
    ASSERT_TRUE(locker->execute_batch("BEGIN EXCLUSIVE; INSERT INTO transcription_history (file_name, timestamp, saved, "
                                      "title, transcription_text) VALUES ('other.wav', 1, 0, 't', 'other');"));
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

    // Once the other program lets go, the entry is stored with its recording.
    ASSERT_TRUE(locker->execute_batch("ROLLBACK;"));
    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].file_name, kept[0].filename().string());
    EXPECT_EQ(entries[0].transcription_text, "hello world");
    EXPECT_EQ(m_app->history->kept_entry_count(), 0u);
}

// The recordings folder on a small file system that is full: the WAV cannot be written.
TEST_F(HistoryFaults, AFullDiskIsReportedAndTheTextStillPasted)
{
    auto const folder = m_app->history->recordings_dir();
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
        << "mounting a small tmpfs failed: " << std::strerror(errno);
    struct Unmount {
        fs::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } const unmount { folder };
    {
        std::ofstream filler(folder / "filler", std::ios::binary);
        std::string const block(4096, 'f');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) { }
    }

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
    EXPECT_TRUE(recordings().empty()) << "no half-written recording is left";
    EXPECT_TRUE(history_entries().empty());
}

}
}
