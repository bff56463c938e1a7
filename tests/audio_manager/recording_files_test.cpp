// Recordings stored under names the history claims, in a real history folder and database.

#include "managers/audio/recording_files.hpp"

#include "audio_toolkit/audio/wav_reader.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::managers::audio;
namespace fs = std::filesystem;
namespace history = korvid::managers::history;

namespace {

// Gives each test a history of its own in a fresh folder, so names claimed in one test cannot
// change the suffixes expected in another.
class RecordingFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings are callables, asked when a value is needed. Here they give constant
        // answers, with retention set to Never so that age removes no file between saving and
        // reading back.
        history::HistorySettings settings {
            [] { return settings::RecordingRetentionPeriod::Never; },
            [] { return std::uint64_t { 500 }; },
        };
        auto created = history::HistoryManager::create_in(m_dir.path(), settings, m_events);
        ASSERT_TRUE(created) << created.error().message();
        m_history.emplace(std::move(created).value());
    }

    // A failed read is reported with the file name and gives an empty vector, so the caller's size
    // comparison fails too instead of using a result that holds no samples.
    std::vector<float> read_back(std::string const& name) const
    {
        auto samples = audio_toolkit::audio::read_speech_wav(m_history->recording_path(name).string());
        EXPECT_TRUE(samples) << name;
        return samples ? *samples : std::vector<float> {};
    }

    korvid::testing::TempDir m_dir;
    korvid::testing::RecordingEvents m_events;
    // Optional because the manager can first be built in SetUp. As the last member it is destroyed
    // first, while the folder and the event sink still exist.
    std::optional<history::HistoryManager> m_history;
};

}

TEST_F(RecordingFiles, TwoRecordingsOfTheSameSecondKeepTheirOwnFiles)
{
    // The two lengths differ, so the sizes read back show which recording ended up in which file.
    std::vector<float> const first(1600, 0.25f);
    std::vector<float> const second(3200, -0.5f);
    auto const a = save_recording_file(*m_history, RecordingOrigin::Dictation, 1700000000, first);
    auto const b = save_recording_file(*m_history, RecordingOrigin::Dictation, 1700000000, second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, "korvid-1700000000.wav");
    // The plain name is already claimed for this second, so the later recording gets the suffix -1
    // and the first file is left as it was.
    EXPECT_EQ(*b, "korvid-1700000000-1.wav");
    EXPECT_EQ(read_back(*a).size(), first.size());
    EXPECT_EQ(read_back(*b).size(), second.size());

    // An import has its own prefix and keeps its longer stamp unchanged in the name.
    auto const imported = save_recording_file(*m_history, RecordingOrigin::Import, 1700000000123, first);
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, "vesko-file-1700000000123.wav");
    EXPECT_EQ(read_back(*imported).size(), first.size());
    // Nothing may remain under the .partial name once a save has succeeded.
    EXPECT_FALSE(fs::exists(m_history->recording_path(*imported + ".partial")));
}

TEST_F(RecordingFiles, ARefusedWriteLeavesNoFileBehind)
{
    // One sample more than a WAV file holds; the span is never read.
    float const one = 0.0f;
    std::span<float const> const huge(&one, audio_toolkit::audio::kMaxWavSamples + 1);
    // Both origins build their names differently, so each has to show that a refusal gives its
    // claimed name back.
    for (auto const origin : { RecordingOrigin::Dictation, RecordingOrigin::Import }) {
        auto const refused = save_recording_file(*m_history, origin, 42, huge);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("does not fit a WAV file"), std::string::npos);
    }
    // Checked after both refusals, so it covers partial files as well as final ones. The folder
    // itself must exist, since is_empty throws on a missing path.
    EXPECT_TRUE(fs::is_empty(m_history->recordings_dir()));
}
