// Feedback sounds played into the private daemon's null sink and heard on its monitor.

#include "support/build_paths.hpp"
#include "recording_fixture.hpp"
#include "utils/json.hpp"

#include "audio_feedback/feedback_sounds.hpp"
#include "commands/audio/audio_commands.hpp"
#include "support/log_capture.hpp"

#include <fstream>
#include <future>

using namespace korvid;
using namespace korvid::managers::audio;
using namespace korvid::testing;
using namespace std::chrono_literals;

namespace {

// 16-bit PCM, interleaved when there is more than one channel.
void write_wav(std::filesystem::path const& path, std::vector<float> const& samples, std::uint32_t rate = 16000,
    std::uint16_t channels = 1)
{
    std::ofstream out(path, std::ios::binary);
    // The integers go out in the host's byte order, which matches the WAV fields on a
    // little-endian machine.
    auto const u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<char const*>(&v), 4); };
    auto const u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<char const*>(&v), 2); };
    auto const bytes = std::uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    u32(rate * channels * 2);
    u16(std::uint16_t(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    // Samples must lie within -1 to 1, since there is no clamp before the narrowing to 16 bits.
    // This rounds to nearest, so 0.5 becomes 16384, where wav_sample would truncate to 16383.
    for (float s : samples)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767))));
}

// Adds the two signal helpers to the recording fixture: tone_of makes an input of known amplitude,
// and loudest_rms measures how strongly it came back.
class FeedbackSounds : public Recording {
protected:
    // The loudest 50 ms of a recording, as RMS.
    static double loudest_rms(std::vector<float> const& samples)
    {
        double best = 0;
        // Windows of 800 samples (50 ms at 16 kHz) advance by half their length, and the maximum
        // is kept, so neither the silence around a sound nor its exact start matters. A 1 kHz tone
        // fills a window with 50 whole periods, which makes its RMS amplitude / √2. Fewer than 800
        // samples give 0.
        for (std::size_t start = 0; start + 800 <= samples.size(); start += 400) {
            double sum = 0;
            for (std::size_t i = start; i < start + 800; ++i)
                sum += double(samples[i]) * samples[i];
            best = std::max(best, std::sqrt(sum / 800));
        }
        return best;
    }
    static std::vector<float> tone_of(float amplitude, std::size_t length)
    {
        std::vector<float> sound(length);
        // The phase assumes 16 kHz, which makes one period 16 samples. Written to a file with
        // another rate, the same samples have another pitch: about 2756 Hz at 44.1 kHz.
        for (std::size_t i = 0; i < sound.size(); ++i)
            sound[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 16000.0));
        return sound;
    }
};

}

TEST_F(FeedbackSounds, SoundPlayedIntoTheNullSinkIsHeardOnItsMonitor)
{
    auto devices = vesko::recorder::list_input_devices(*vesko::recorder::default_backend());
    ASSERT_TRUE(devices);
    // The monitor is looked up by its flag, and its reported name then becomes the selected
    // microphone, so the recording captures what the sink plays.
    auto const monitor = std::find_if(devices->begin(), devices->end(), [](auto const& d) { return d.is_monitor; });
    ASSERT_NE(monitor, devices->end());
    auto& audio = manager([&](auto& s) { s.selected_microphone = monitor->name; s.audio_feedback_volume = 0.5f; });

    auto const path = m_dir / "perle_start.wav";
    write_wav(path, tone_of(0.8f, 8000));

    // Recording has to be running before the sound is played, or the tone would be missing from
    // the samples.
    record(1600);
    ASSERT_TRUE(audio_feedback::play_sound_file(*m_store, path));
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    // The loudest 50 ms carry the tone at the configured volume: 0.8 × 0.5, an RMS of about 0.28.
    EXPECT_NEAR(loudest_rms(*samples), 0.4 / std::sqrt(2.0), 0.05);
}

// A sound is decoded by its content: a 44.1 kHz stereo file plays as well as the shipped ones,
// and every theme ships both of its files.
TEST_F(FeedbackSounds, AnyDecodableFormatPlaysAndEveryThemeShipsItsSounds)
{
    auto devices = vesko::recorder::list_input_devices(*vesko::recorder::default_backend());
    ASSERT_TRUE(devices);
    auto const monitor = std::find_if(devices->begin(), devices->end(), [](auto const& d) { return d.is_monitor; });
    ASSERT_NE(monitor, devices->end());
    auto& audio = manager([&](auto& s) { s.selected_microphone = monitor->name; s.audio_feedback_volume = 1.0f; });

    std::vector<float> stereo;
    // Each value is pushed once for the left and once for the right channel. 22050 frames at 44.1
    // kHz last half a second.
    for (float v : tone_of(0.5f, 22050)) {
        stereo.push_back(v);
        stereo.push_back(v);
    }
    auto const custom = m_dir / "custom_start.wav";
    write_wav(custom, stereo, 44100, 2);
    record(1600);
    ASSERT_TRUE(audio_feedback::play_sound_file(*m_store, custom));
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    // At full volume the 0.5 tone has an RMS of about 0.35. The check is only a lower bound, which
    // leaves room for losses in resampling and mixing down.
    EXPECT_GT(loudest_rms(*samples), 0.2);

    audio_feedback::SoundFolders const shipped { std::filesystem::path(korvid::testing::binary_dir()), std::nullopt };
    // The loop relies on Custom coming after the shipped themes in the enum: a theme placed before
    // it is covered automatically, one placed after it is not.
    for (int theme = 0; theme < int(settings::SoundTheme::Custom); ++theme) {
        for (bool stop : { false, true }) {
            auto const path = audio_feedback::sound_file_path(shipped, settings::SoundTheme(theme), stop);
            ASSERT_TRUE(path);
            EXPECT_TRUE(audio_feedback::play_sound_file(*m_store, *path)) << path->string();
        }
    }
}

// The output list names the server's sinks in its order; the test sound goes to the chosen one by
// that name, with feedback sounds switched off, and nowhere else.
TEST_F(FeedbackSounds, OutputDeviceListAndTheTestSoundOnTheChosenDevice)
{
    // A second sink beside the daemon's own. Its description, not its sink_name, is what the
    // device list shows and what the microphone name below is built from.
    ASSERT_EQ(m_server->pactl({ "load-module", "module-null-sink", "sink_name=headset", "rate=16000", "channels=1",
                  "sink_properties=device.description=Kopfhoerer" }),
        0);
    // Only the new sink's monitor is recorded, so a sound sent to the other sink would leave the
    // recording silent and fail the level check.
    auto& audio = manager([](auto& s) {
        s.selected_microphone = "Monitor of Kopfhoerer";
        s.audio_feedback = false;
        s.sound_theme = settings::SoundTheme::Holz;
    });
    std::filesystem::create_directories(m_dir / "resources");
    // Both folders in the context below are the temporary directory, so the Holz stop sound
    // resolves to this file and its amplitude is known.
    write_wav(m_dir / "resources" / "holz_stop.wav", tone_of(0.6f, 8000));
    commands::audio::AudioCommandContext ctx { *m_store, m_manager, vesko::recorder::default_backend(), m_dir.path(), m_dir.path() };

    auto devices = commands::audio::get_available_output_devices(ctx);
    ASSERT_TRUE(devices) << devices.error().message();
    // The first entry is no sink but the choice to follow the default, and it alone has is_default
    // set. The real sinks follow, numbered from 0, with every index a string.
    EXPECT_EQ(json::dump(commands::audio::to_json(*devices)),
        R"([{"index":"default","name":"Default","is_default":true},{"index":"0","name":"Null Output","is_default":false},)"
        R"({"index":"1","name":"Kopfhoerer","is_default":false}])");

    korvid::testing::LogCapture logs;
    commands::audio::set_selected_output_device(ctx, "Kopfhoerer");
    record(1600);
    // Sound types are case-sensitive: the capital S makes this an unknown type, which shows up as
    // a log line.
    commands::audio::play_test_sound(ctx, "Start");
    EXPECT_EQ(logs.count("Unknown sound type: Start"), 1);
    commands::audio::play_test_sound(ctx, "stop");
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    // The full 0.6 amplitude of the file is expected here, an RMS of about 0.42.
    EXPECT_NEAR(loudest_rms(*samples), 0.6 / std::sqrt(2.0), 0.05) << "the stop sound reached the headset";
    EXPECT_TRUE(logs.matching("Failed to play sound").empty()) << logs.all_text();

    // A name no device has: the default output, with one warning.
    commands::audio::set_selected_output_device(ctx, "Nirgendwo");
    commands::audio::play_test_sound(ctx, "stop");
    EXPECT_EQ(logs.count("Device 'Nirgendwo' not found, using default device"), 1);

    // This has to come last, as everything above needs the daemon. The socket path does not exist,
    // so a new connection fails instead of finding another server.
    m_server.reset();
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    auto unreachable = commands::audio::get_available_output_devices(ctx);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("Failed to list output devices: ")) << unreachable.error().message();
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
    // This file exists and holds valid audio, so the second failure comes from the server and not
    // from the file.
    write_wav(m_dir / "short.wav", sound);
    m_server.reset();
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    auto const started = std::chrono::steady_clock::now();
    audio_feedback::play_feedback_sound(*m_store, m_dir / "short.wav");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // The capture spans both calls: one line for the missing file and one for the unreachable
    // server.
    EXPECT_EQ(logs.matching("Failed to play sound '").size(), 2u);
}

// The stop sound's form: the call returns while the sound is still being prepared, and a failure
// on its own thread is the same log line.
TEST_F(FeedbackSounds, TheDetachedSoundReturnsAtOnceAndLogsItsFailure)
{
    manager();
    write_wav(m_dir / "holz_stop.wav", tone_of(0.5f, 1600));
    korvid::testing::LogCapture logs;
    std::promise<void> released;
    // A shared_future can be copied, which keeps the lambda that captures it copyable too.
    auto const gate = released.get_future().share();
    audio_feedback::SoundDecoder const decoder = [gate](std::filesystem::path const&) -> Result<audio_feedback::DecodedSound> {
        // The gate opens only after the call below has returned. If the decoder ran on the
        // caller's thread, it would wait out the 20 s and return the other message, and the final
        // check would fail rather than the test hang.
        if (gate.wait_for(20s) != std::future_status::ready)
            return Error("the caller was kept waiting");
        return Error("not a sound");
    };
    audio_feedback::play_feedback_sound_detached(*m_store, m_dir / "holz_stop.wav", decoder);
    released.set_value();
    // The line is written by another thread at some point after the release, so the log is polled.
    EXPECT_TRUE(eventually([&] { return logs.contains_text("Failed to play sound '" + (m_dir / "holz_stop.wav").string() + "': not a sound"); }))
        << logs.all_text();
}

// Shipped themes resolve below resources/ in the first folder, while custom sounds lie directly in
// the second. Without that second folder a custom sound has no path.
TEST(FeedbackSoundPaths, ThemesAndCustomSounds)
{
    audio_feedback::SoundFolders const folders { "/opt/korvid", "/home/u/.korvid" };
    EXPECT_EQ(audio_feedback::sound_file_path(folders, settings::SoundTheme::Perle, false), "/opt/korvid/resources/perle_start.wav");
    EXPECT_EQ(audio_feedback::sound_file_path(folders, settings::SoundTheme::Tipp, true), "/opt/korvid/resources/tipp_stop.wav");
    EXPECT_EQ(audio_feedback::sound_file_path(folders, settings::SoundTheme::Custom, true), "/home/u/.korvid/custom_stop.wav");
    EXPECT_FALSE(audio_feedback::sound_file_path({ "/opt/korvid", std::nullopt }, settings::SoundTheme::Custom, false));
}
