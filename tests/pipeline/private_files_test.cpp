// What a dictation writes (its recording, the history entry, the training sample) is
// created for its owner alone, whatever the umask: another local user reads none of it even
// where a folder above lets them through.

#include "pipeline_fixture.hpp"
#include "support/other_user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::testing {
namespace {

using A = ShortcutActivation;

TEST_F(PipelineTest, WhatADictationWritesIsTheOwnersAlone)
{
    change_settings([](settings::AppSettings& s) { s.korvid.collect_training_data = true; });
    mode_t const umask_before = ::umask(0);
    auto target = focused_target();
    key("transcribe", true, A::Toggle);
    speak("hello world");
    key("transcribe", true, A::Toggle);
    EXPECT_EQ(wait_for_completion()["outcome"], "typed");
    EXPECT_TRUE(eventually([&] { return !target->pasted().empty(); }, 10s));
    ::umask(umask_before);

    auto const entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    std::vector<fs::path> const written = {
        m_data / "history.db",
        m_app->history->recording_path(entries[0].file_name),
        m_data / "training" / "korvid-training.jsonl",
    };
    for (auto const& path : written) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path << " was not written";
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
    // Folders opened up on the way, the files still refuse another user.
    for (auto const& folder : { m_dir.path(), m_data, m_data / "recordings", m_data / "training" })
        ::chmod(folder.c_str(), 0755);
    auto const readable = readable_by_another_user(written);
    EXPECT_TRUE(readable.empty()) << ::testing::PrintToString(readable);
}

}
}
