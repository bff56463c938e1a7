// The audio commands through the dispatcher on a private PulseAudio daemon: their decoding,
// their saving, and the detector rebuild after a changed microphone sensitivity.

#include "audio_manager/recording_fixture.hpp"
#include "lib/commands/registration.hpp"
#include "support/log_capture.hpp"

#include <future>

namespace korvid::commands::testing {
namespace {

using korvid::testing::eventually;
using namespace korvid::managers::audio;
using namespace std::chrono_literals;

// Puts a real AudioRecordingManager and a dispatcher on top of the Recording fixture's store,
// events and sound server. The detector factory is replaced by one that notes the sensitivity it
// was given, which lets a test see when and with what value a detector was built.
class AudioCommands : public korvid::testing::Recording {
protected:
    void SetUp() override
    {
        Recording::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before the store and events are used.
        if (HasFatalFailure())
            return;
        AudioManagerOptions options;
        options.backend = vesko::recorder::default_backend();
        options.timeouts = korvid::testing::short_timeouts();
        // The manager calls this whenever it needs a detector. The note is taken under the mutex
        // because a test may be polling builds() while the manager is still at work.
        options.vad_factory = [this](settings::AppSettings const& s) -> Result<RecordingVad> {
            std::lock_guard lock(built_mutex);
            built_sensitivities.push_back(s.korvid.mic_sensitivity);
            return RecordingVad { std::make_unique<korvid::testing::PassVad>(), 45, 165 };
        };
        auto created = AudioRecordingManager::create(*m_store, m_events, [](std::vector<float>) {},
            [this](std::span<float const> s) { m_live_samples += s.size(); }, std::move(options));
        // Ends SetUp when the manager can't be made, before value() is taken from a failed result;
        // googletest then skips the test body.
        ASSERT_TRUE(created) << created.error().message();
        m_manager = std::move(created).value();

        CommandServices services;
        services.settings = m_store.get();
        services.events = m_events;
        services.recording = m_manager;
        services.app_data_dir = [this]() -> Result<std::filesystem::path> { return m_dir.path(); };
        services.log_dir = [this]() -> Result<std::filesystem::path> { return m_dir / "logs"; };
        services.open_path = [](std::filesystem::path const&) -> Result<void> { return {}; };
        dispatcher = make_command_dispatcher(std::move(services));
    }
    void TearDown() override
    {
        // The dispatcher goes first because its services hold the store by raw pointer, and the
        // base TearDown follows with the things it refers to.
        dispatcher.reset();
        Recording::TearDown();
    }

    Result<Json> call(std::string name, Json arguments = nullptr)
    {
        // Shared between this function and the callback, so an answer that comes after the 30
        // seconds still finds a live promise to fill.
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto answer = promise->get_future();
        dispatcher->handle({ std::move(name), json::parse(json::dump(arguments)).value(), "main" },
            [promise](Result<Json> result) { promise->set_value(std::move(result)); });
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return Error("no answer within 30 s");
        return answer.get();
    }
    std::string refusal(std::string name, Json arguments = nullptr)
    {
        auto result = call(std::move(name), std::move(arguments));
        return result ? "unexpected success" : result.error().message();
    }
    // Reads the file and not the store, so a check made right after a call also proves that the
    // change was on disk by the time the command answered.
    Json stored_file() { return json::parse(korvid::testing::read_file(m_store->file_path())).value()["settings"]; }

    std::vector<std::uint8_t> builds()
    {
        // Returns a copy made under the lock, so the caller can look through it while further
        // builds are noted.
        std::lock_guard lock(built_mutex);
        return built_sensitivities;
    }

    std::mutex built_mutex;
    std::vector<std::uint8_t> built_sensitivities; // the detector builds, by the sensitivity they read
    std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(AudioCommands, DevicesAndChannelsThroughTheDispatcher)
{
    auto devices = call("get_available_microphones");
    ASSERT_TRUE(devices) << devices.error().message();
    EXPECT_EQ((*devices)[0].dump(), R"({"index":"default","name":"Default","is_default":true})");
    // The name is given in capitals on purpose: the default device is found whatever the case of
    // its letters.
    EXPECT_EQ(*call("get_microphone_channels", { { "deviceName", "DEFAULT" } }), 1);
    // 65536 is one more than an unsigned 16-bit number can hold. The error names the argument, so
    // the value is refused while decoding and never reaches the settings.
    EXPECT_NE(refusal("set_selected_channel", { { "channel", 65536 } }).find("invalid args `channel` for command `set_selected_channel`"),
        std::string::npos);
    ASSERT_TRUE(call("set_selected_channel", { { "channel", 3 } }));
    EXPECT_EQ(stored_file()["selected_channel"], 3);
    // Leaving the argument out is valid and clears the choice: the 3 stored just before becomes
    // null. The name "default" is likewise stored as null and not as text.
    ASSERT_TRUE(call("set_selected_channel", Json::object()));
    EXPECT_EQ(stored_file()["selected_channel"], nullptr);
    ASSERT_TRUE(call("set_selected_microphone", { { "deviceName", "default" } }));
    EXPECT_EQ(stored_file()["selected_microphone"], nullptr);

    // The daemon's one sink, after the default entry; a chosen one is stored by its name.
    auto outputs = call("get_available_output_devices");
    ASSERT_TRUE(outputs) << outputs.error().message();
    // Must be fatal, since the lines below index the second entry.
    ASSERT_EQ(outputs->size(), 2u) << outputs->dump();
    EXPECT_EQ((*outputs)[0].dump(), R"({"index":"default","name":"Default","is_default":true})");
    EXPECT_EQ((*outputs)[1]["index"], "0");
    EXPECT_EQ((*outputs)[1]["is_default"], false);
    auto const speakers = (*outputs)[1]["name"].get<std::string>();
    EXPECT_FALSE(speakers.empty());
    ASSERT_TRUE(call("set_selected_output_device", { { "deviceName", speakers } }));
    EXPECT_EQ(*call("get_selected_output_device"), speakers);
}

TEST_F(AudioCommands, ChangesRefusedDuringARecordingKeepTheStoredValue)
{
    // The recording needs sound coming in, so feeding starts before the microphone is opened.
    m_server->start_feeding(korvid::testing::distinct);
    ASSERT_TRUE(call("update_microphone_mode", { { "alwaysOn", true } }));
    EXPECT_EQ(stored_file()["always_on_microphone"], true);
    auto first = m_manager->try_start_recording("ptt", VadMode::Off);
    ASSERT_TRUE(first) << first.error().message();
    // Waits up to ten seconds for the recording's first signal, so the refusals below are met by a
    // recording that is truly running.
    ASSERT_TRUE(first->receive_for(10s).has_value());

    EXPECT_EQ(refusal("change_airpods_mode_setting", { { "enabled", true } }),
        "Failed to update AirPods mode: Cannot change AirPods mode while recording");
    EXPECT_EQ(refusal("change_vad_backend_setting", { { "backend", "earshot" } }),
        "Failed to update VAD backend: Cannot change the VAD backend while recording");
    // An error text alone would not show that nothing was saved, so the file is read as well; both
    // settings must still have their earlier values.
    EXPECT_EQ(stored_file()["airpods_mode"], false);
    EXPECT_EQ(stored_file()["vad_backend"], "silero");

    // A sensitivity change during the recording applies from the next detector.
    korvid::testing::LogCapture logs;
    // The command takes the whole korvid group, so the test starts from the current values and
    // changes a single field.
    auto korvid = settings::to_json(settings::get_settings(*m_store).korvid);
    korvid["mic_sensitivity"] = 40;
    // Unlike the two refused changes, this one succeeds: the value is saved and only the detector
    // rebuild is put off, which shows up as the warning awaited below. The log capture is already
    // open by then, so the line can't be missed.
    ASSERT_TRUE(call("update_korvid_settings", { { "korvid", korvid } }));
    EXPECT_TRUE(eventually([&] {
        return logs.contains(log::Level::Warn,
            "Korvid: Empfindlichkeit erst bei der nächsten Aufnahme aktiv (Cannot change the VAD backend while recording)",
            "korvid_app_lib::korvid");
    }));

    m_manager->cancel_recording();
    // Until the manager reports that it has stopped, the same changes would be refused again, so
    // the test polls before it repeats them.
    ASSERT_TRUE(eventually([&] { return !m_manager->is_recording(); }));
    ASSERT_TRUE(call("change_airpods_mode_setting", { { "enabled", true } }));
    EXPECT_EQ(stored_file()["airpods_mode"], true);
    ASSERT_TRUE(call("change_vad_backend_setting", { { "backend", "earshot" } }));
    EXPECT_EQ(stored_file()["vad_backend"], "earshot");
}

TEST_F(AudioCommands, AChangedSensitivityRebuildsTheDetector)
{
    auto korvid = settings::to_json(settings::get_settings(*m_store).korvid);
    // The manager may already have built detectors during set-up, so the test compares against
    // this count and not against zero.
    auto const before = builds().size();
    korvid["mic_sensitivity"] = korvid["mic_sensitivity"].get<int>(); // unchanged: no rebuild
    ASSERT_TRUE(call("update_korvid_settings", { { "korvid", korvid } }));
    korvid["mic_sensitivity"] = 255; // capped to 100
    ASSERT_TRUE(call("update_korvid_settings", { { "korvid", korvid } }));
    // The rebuild may finish after the command has answered, hence the polling. Once it is there,
    // the last noted sensitivity must be the capped one; 255 would fit the eight bits of the note,
    // so a lost cap would show up plainly.
    ASSERT_TRUE(eventually([&] { return builds().size() > before; }));
    EXPECT_EQ(builds().back(), 100);
}

}
}
