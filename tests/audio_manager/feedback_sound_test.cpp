// Feedback sounds played into the private daemon's null sink and heard on its monitor.

#include "recording_fixture.hpp"

#include "audio_feedback/feedback_sounds.hpp"
#include "support/log_capture.hpp"

#include <fstream>

using namespace korvid;
using namespace korvid::managers::audio;
using namespace korvid::testing;
using namespace std::chrono_literals;

namespace {

// 16 kHz mono 16-bit PCM.
void write_wav(std::filesystem::path const& path, std::vector<float> const& samples)
{
    std::ofstream out(path, std::ios::binary);
    auto const u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<char const*>(&v), 4); };
    auto const u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<char const*>(&v), 2); };
    auto const bytes = std::uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float s : samples)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767))));
}

class FeedbackSounds : public Recording { };

}

TEST_F(FeedbackSounds, SoundPlayedIntoTheNullSinkIsHeardOnItsMonitor)
{
    auto devices = vesko::recorder::list_input_devices(*vesko::recorder::default_backend());
    ASSERT_TRUE(devices);
    auto const monitor = std::find_if(devices->begin(), devices->end(), [](auto const& d) { return d.is_monitor; });
    ASSERT_NE(monitor, devices->end());
    auto& audio = manager([&](auto& s) { s.selected_microphone = monitor->name; s.audio_feedback_volume = 0.5f; });

    std::vector<float> sound(8000);
    for (std::size_t i = 0; i < sound.size(); ++i)
        sound[i] = 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 16000.0));
    auto const path = m_dir / "perle_start.wav";
    write_wav(path, sound);

    record(1600);
    ASSERT_TRUE(audio_feedback::play_sound_file(*m_store, path));
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    // The loudest 50 ms carry the tone at the configured volume: 0.8 × 0.5, an RMS of about 0.28.
    double best = 0;
    for (std::size_t start = 0; start + 800 <= samples->size(); start += 400) {
        double sum = 0;
        for (std::size_t i = start; i < start + 800; ++i)
            sum += double((*samples)[i]) * (*samples)[i];
        best = std::max(best, std::sqrt(sum / 800));
    }
    EXPECT_NEAR(best, 0.4 / std::sqrt(2.0), 0.05);
}

TEST_F(FeedbackSounds, MissingFileAndUnreachableServerAreLogLines)
{
    manager();
    korvid::testing::LogCapture logs;
    audio_feedback::play_feedback_sound(*m_store, m_dir / "custom_start.wav");
    auto const missing = logs.matching("Failed to play sound '");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find("custom_start.wav"), std::string::npos);

    // The server goes away: the sound fails within its bound instead of hanging.
    std::vector<float> sound(1600, 0.1f);
    write_wav(m_dir / "short.wav", sound);
    m_server.reset();
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    auto const started = std::chrono::steady_clock::now();
    audio_feedback::play_feedback_sound(*m_store, m_dir / "short.wav");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(logs.matching("Failed to play sound '").size(), 2u);
}

TEST(FeedbackSoundPaths, ThemesAndCustomSounds)
{
    audio_feedback::SoundFolders const folders { "/opt/korvid", "/home/u/.korvid" };
    EXPECT_EQ(audio_feedback::sound_file_path(folders, settings::SoundTheme::Perle, false), "/opt/korvid/resources/perle_start.wav");
    EXPECT_EQ(audio_feedback::sound_file_path(folders, settings::SoundTheme::Tipp, true), "/opt/korvid/resources/tipp_stop.wav");
    EXPECT_EQ(audio_feedback::sound_file_path(folders, settings::SoundTheme::Custom, true), "/home/u/.korvid/custom_stop.wav");
    EXPECT_FALSE(audio_feedback::sound_file_path({ "/opt/korvid", std::nullopt }, settings::SoundTheme::Custom, false));
}
