// Device, channel, headset, detector and mode changes on a stream through the real daemon, and
// the audio commands around them.

#include "recording_fixture.hpp"
#include "utils/json.hpp"

#include "commands/audio/audio_commands.hpp"
#include "support/log_capture.hpp"

using namespace korvid;
using namespace korvid::managers::audio;
using namespace korvid::testing;
using namespace std::chrono_literals;
namespace audio_commands = korvid::commands::audio;

namespace {

// Builds the command context from the fixture's own store and manager, so that a command and the
// recording it disturbs work on the same objects.
class MicrophoneChanges : public Recording {
protected:
    // Call this after manager(), since m_manager is null until then. Both paths are the same
    // temporary folder, which is where DeviceListsAndSettingsCommands puts its custom_stop.wav.
    audio_commands::AudioCommandContext context() { return { *m_store, m_manager, vesko::recorder::default_backend(), m_dir.path(), m_dir.path() }; }
};

}

TEST_F(MicrophoneChanges, DeviceChangeDuringARecordingKeepsWhatWasRecorded)
{
    m_server->start_feeding(distinct);
    // With the always-on setting the stream stays open after the recording, which the
    // stream_is_open check after the stop relies on.
    auto& audio = manager([](auto& s) { s.always_on_microphone = true; });
    auto ctx = context();
    // 17600 samples are 1.1 s at 16 kHz. A recording this long is not padded, and padding would
    // break the search in the fed samples below.
    record(17600);
    ASSERT_TRUE(audio_commands::set_selected_microphone(ctx, "Testmikrofon"));
    EXPECT_TRUE(audio.is_recording()) << "the recording goes on";
    // Read after the command, so the wait below counts samples that arrived once the selection had
    // changed. 1600 more samples are 100 ms of audio.
    auto const before = m_live_samples.load();
    ASSERT_TRUE(eventually([&] { return m_live_samples.load() > before + 1600; }));
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_GT(samples->size(), before);
    // place() needs one unbroken run of equal values, so a dropped, repeated or altered sample
    // anywhere in the recording makes it return nothing.
    EXPECT_TRUE(place(m_server->fed(), *samples).has_value()) << "nothing lost or broken by the change";
    // After the recording the stream follows the new selection.
    EXPECT_TRUE(audio.stream_is_open());
    EXPECT_EQ(audio_commands::get_selected_microphone(ctx), "Testmikrofon");
}

TEST_F(MicrophoneChanges, MissingDeviceFallsBackAndClearsTheSetting)
{
    m_server->start_feeding(distinct);
    // The setting names a device the daemon does not have. It is stored before the manager is
    // created, so the manager meets it when the stream is first opened.
    auto& audio = manager([](auto& s) { s.selected_microphone = "Unplugged"; });
    ASSERT_TRUE(audio.start_microphone_stream());
    // The start succeeds with another device, and the name that could not be found is removed from
    // the store instead of being tried again.
    EXPECT_FALSE(settings::get_settings(*m_store).selected_microphone);
    auto const changes = m_events->events("settings-changed");
    ASSERT_EQ(changes.size(), 1u);
    // The stored form of the cleared key, as every other change of it is announced.
    EXPECT_EQ(json::dump(changes[0]), R"({"setting":"selected_microphone","value":null})");
}

TEST_F(MicrophoneChanges, RefusalsDuringARecordingAndModeSwitches)
{
    m_server->start_feeding(distinct);
    auto& audio = manager();
    auto ctx = context();
    record(1600);
    // The expected text is the whole message: the command's own prefix followed by the reason the
    // manager gives.
    struct Case {
        char const* name;
        // std::function gives the three different lambdas one type, so they fit in one array. They
        // hold ctx by reference, which therefore has to outlive the table.
        std::function<Result<void>()> change;
        char const* error;
    };
    Case const cases[] = {
        { "channel", [&] { return audio_commands::set_selected_channel(ctx, 0); },
            "Failed to update channel selection: Cannot change the input channel while recording" },
        { "headset", [&] { return audio_commands::change_airpods_mode_setting(ctx, true); },
            "Failed to update AirPods mode: Cannot change AirPods mode while recording" },
        { "detector", [&] { return audio_commands::change_vad_backend_setting(ctx, settings::VadBackend::Earshot); },
            "Failed to update VAD backend: Cannot change the VAD backend while recording" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.change();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
    // Read back from the store after all three refusals: a refused command must not leave the new
    // value behind, or it would take effect at the next start.
    auto const stored = settings::get_settings(*m_store);
    EXPECT_FALSE(stored.selected_channel);
    EXPECT_FALSE(stored.airpods_mode);
    EXPECT_EQ(stored.vad_backend, settings::VadBackend::Silero);
    EXPECT_TRUE(audio_commands::is_recording(ctx));
    // The recording has to end here, because the channel change further down is one of those
    // refused while recording.
    ASSERT_TRUE(audio.stop_recording("ptt", audio.cancel_generation()));

    // Always-on opens the stream at once; back to on demand closes it at once.
    ASSERT_TRUE(audio_commands::update_microphone_mode(ctx, true));
    EXPECT_TRUE(audio.stream_is_open());
    EXPECT_TRUE(audio_commands::get_microphone_mode(ctx));
    // The same call that was refused above now succeeds, and the always-on stream is open again
    // when the command returns.
    ASSERT_TRUE(audio_commands::set_selected_channel(ctx, 0));
    EXPECT_EQ(settings::get_settings(*m_store).selected_channel, 0);
    EXPECT_TRUE(audio.stream_is_open());
    // A channel the mono microphone lacks: the stream averages instead.
    korvid::testing::LogCapture logs;
    // The command accepts a channel number the device does not have, so the fallback shows in the
    // log and not in the result.
    ASSERT_TRUE(audio_commands::set_selected_channel(ctx, 5));
    EXPECT_FALSE(logs.matching("averaging all input channels instead").empty());
    ASSERT_TRUE(audio_commands::update_microphone_mode(ctx, false));
    EXPECT_FALSE(audio.stream_is_open());
}

TEST_F(MicrophoneChanges, DeviceListsAndSettingsCommands)
{
    // The returned reference is not needed, but the call fills m_manager, which context() passes
    // on.
    manager();
    auto ctx = context();
    auto devices = audio_commands::get_available_microphones(ctx);
    ASSERT_TRUE(devices) << devices.error().message();
    EXPECT_EQ(json::dump(audio_commands::to_json(*devices)),
        R"([{"index":"default","name":"Default","is_default":true},{"index":"mic","name":"Testmikrofon","is_default":false}])")
        << "the monitor of the null sink is left out";
    struct Channels {
        char const* name;
        std::uint16_t count;
    };
    // The default entry is found whatever its case. A name that is no listed microphone, such as
    // nobody or the monitor, is not an error either and gives one channel.
    for (auto const c : { Channels { "DEFAULT", 1 }, Channels { "Testmikrofon", 1 }, Channels { "nobody", 1 },
             Channels { "Monitor of Null Output", 1 } }) {
        auto count = audio_commands::get_microphone_channels(ctx, c.name);
        ASSERT_TRUE(count) << c.name;
        EXPECT_EQ(*count, c.count) << c.name;
    }

    // With nothing selected the command answers with the word default. Writing that word again
    // further down returns to this state.
    EXPECT_EQ(audio_commands::get_selected_output_device(ctx), "default");
    audio_commands::set_selected_output_device(ctx, "Default");
    EXPECT_EQ(audio_commands::get_selected_output_device(ctx), "Default") << "only lower-case default is no selection";
    audio_commands::set_selected_output_device(ctx, "default");
    EXPECT_EQ(audio_commands::get_selected_output_device(ctx), "default");
    // The name is stored as given: Lid mic is not in the device list above and still reads back.
    audio_commands::set_clamshell_microphone(ctx, "Lid mic");
    EXPECT_EQ(audio_commands::get_clamshell_microphone(ctx), "Lid mic");

    EXPECT_EQ(audio_commands::check_custom_sounds(ctx).start, false);
    // Four bytes are enough, because the check reports that the file is there and does not need a
    // playable sound.
    korvid::testing::write_file(m_dir / "custom_stop.wav", "RIFF");
    auto const sounds = audio_commands::check_custom_sounds(ctx);
    EXPECT_FALSE(sounds.start);
    EXPECT_TRUE(sounds.stop);

    // The toggle returns the new state. The flag belongs to the whole process, so the second
    // toggle also puts it back for the tests that run later.
    EXPECT_TRUE(audio_commands::korvid_toggle_mic_mute());
    EXPECT_TRUE(mic_muted().load());
    EXPECT_FALSE(audio_commands::korvid_toggle_mic_mute());
}
