// What a dictation writes (its recording, the history entry, the training sample) is
// created for its owner alone, whatever the umask: another local user reads none of it even
// where a folder above lets them through.

#include "pipeline_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::testing {
namespace {

using A = ShortcutActivation;

// The files among `paths` that the user "nobody" can open for reading.
std::vector<fs::path> readable_by_nobody(std::vector<fs::path> const& paths)
{
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            int const fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::write(pipe_fds[1], &i, sizeof i) != sizeof i)
                ::_exit(4);
            if (fd >= 0)
                ::close(fd);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::vector<fs::path> readable;
    std::size_t index = 0;
    while (::read(pipe_fds[0], &index, sizeof index) == sizeof index)
        readable.push_back(paths[index]);
    ::close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's checks did not run";
    return readable;
}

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
    auto const readable = readable_by_nobody(written);
    EXPECT_TRUE(readable.empty()) << ::testing::PrintToString(readable);
}

}
}
