/*
 * Builds a complete dictation set-up for each test and takes it down again, with the parts joined
 * in one DictationApp. A key message goes to the coordinator's thread, which runs the actions;
 * sound flows from the microphone player through the PulseAudio daemon into the recording, and the
 * results come back as events, notices, history entries and text in the target window. Tests set
 * settings, providers and hooks first, then press, speak, press or release, and wait for the
 * completion. Much of this happens on other threads, so the helpers poll with time limits instead
 * of expecting a result at once.
 */
#pragma once

// Whole dictations on real parts: a private PulseAudio daemon whose microphone plays tone
// audio when the test says so, the real `korvid` worker with the reference engine, a history
// database with its recordings, a loopback language-model provider, and a private X server with
// a target window that logs what it receives. The coordinator thread runs over the real action
// map; the test presses and releases keys by sending to its channel.

#include "support/build_paths.hpp"
#include "actions/actions.hpp"
#include "actions/pipeline.hpp"
#include "utils/json.hpp"

#include "../audio_manager/recording_fixture.hpp"
#include "../llm_client/provider_server.hpp"
#include "../paste/x_client.hpp"
#include "clipboard/input.hpp"
#include "credentials/credential_store.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "notices/notice_store.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "fixtures.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/focus/window_system.hpp"
#include "platform/input/input_simulator.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/microphone_player.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "support/english_environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvid::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using actions::DictationApp;
using transcription_coordinator::InputMessage;
using settings::ShortcutActivation;

// Tests use this fixture directly or derive from it to add helpers. A derived TearDown has to call
// this one, which ends the threads and the managers in the order they need.
class PipelineTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves this method early; GoogleTest then skips the test body but still
    // calls TearDown, which therefore has to cope with a half-built fixture. The parts are
    // collected in a local app, and m_app is set only when all of them exist.
    void SetUp() override
    {
        m_pulse = std::make_unique<PulseServer>();
        ASSERT_EQ(m_pulse->problem(), "");
        // Set before the recording manager is created, so that PulseAudio clients in this process
        // find the private daemon and not the one of the desktop session.
        setenv("PULSE_SERVER", m_pulse->server().c_str(), 1);
        m_pulse->start_feeding([this](std::uint64_t n) { return m_microphone.sample(n); });

        // Without a window manager nothing hands out the input focus, so focused_target() sets it
        // itself.
        auto server = XServer::start({ .window_manager = false });
        ASSERT_TRUE(server) << server.error().message();
        m_x = std::move(server).value();
        auto clipboard = platform::clipboard::start_x11_clipboard({ .display = display() });
        ASSERT_TRUE(clipboard) << clipboard.error().message();
        auto windows = platform::focus::open_x11_window_system(display());
        ASSERT_TRUE(windows) << windows.error().message();

        auto const environment = korvid::testing::english_environment();
        fs::create_directories(m_data / "models");
        m_store = std::make_unique<settings::SettingsStore>(m_dir / "settings", std::make_shared<credentials::MemoryCredentialStore>(),
            environment, std::chrono::milliseconds(0));
        // The selected model "tone" is this file's name without its extension. The file is written
        // before the model manager is created over the same data folder.
        transcribe::fixtures::write_model(m_data / "models" / "tone.gguf");
        // A plain starting point: no clean-up, no feedback sounds and no speech detector. Tests
        // switch on what they need; the latency log is already on.
        change_settings([](settings::AppSettings& s) {
            s.selected_model = "tone";
            s.audio_feedback = false;
            s.vad_enabled = false;
            s.selected_language = "en";
            s.korvid.enabled = false;
            s.korvid.latency_log = true;
            s.korvid.paste_into_start_field = false;
            s.extra_recording_buffer_ms = 0;
        });

        auto app = std::make_shared<DictationApp>();
        app->settings = m_store.get();
        app->events = m_events;
        app->notices = m_notices->store();
        managers::model::ModelManagerOptions model_options;
        model_options.app_data_dir = [this]() -> Result<fs::path> { return m_data; };
        // Both folders lie inside the test's temporary folder, so models cached on the machine do
        // not influence the test.
        model_options.hub_inputs = [this] { return managers::model::HubCacheInputs { (m_dir / "hf").string(), m_dir / "home", {}, {} }; };
        model_options.shipped_model_files = {};
        auto models = managers::model::ModelManager::create(*m_store, m_events, model_options);
        ASSERT_TRUE(models) << models.error().message();
        app->models = std::move(models).value();
        // The two managers need each other: the recording manager is created with the
        // transcription manager's sample sink, while the transcription manager asks whether a
        // recording runs. This holder is captured empty and filled once the recording manager
        // exists; until then the answers are false and 0. The pointer inside is weak, so these
        // callbacks do not keep the recording manager alive.
        auto recording_ptr = std::make_shared<std::weak_ptr<managers::audio::AudioRecordingManager>>();
        managers::transcription::TranscriptionServices services;
        services.events = m_events;
        services.notices = m_notices->store();
        services.is_recording = [recording_ptr] {
            auto manager = recording_ptr->lock();
            return manager && manager->is_recording();
        };
        services.recording_generation = [recording_ptr]() -> std::uint64_t {
            auto manager = recording_ptr->lock();
            return manager ? manager->recording_generation() : 0;
        };
        managers::transcription::TranscriptionManagerOptions transcription_options;
        transcription_options.worker.executable = fs::path(korvid::testing::binary_dir()) / "korvid";
        app->transcription = std::make_shared<managers::transcription::TranscriptionManager>(*m_store, app->models, std::move(services), std::move(transcription_options));

        managers::audio::AudioManagerOptions audio_options;
        audio_options.backend = vesko::recorder::default_backend();
        // The detector is chosen from the settings passed to each call, not from those at set-up,
        // so a test can change vad_enabled between two dictations.
        audio_options.vad_factory = [this](settings::AppSettings const& s) -> Result<managers::audio::RecordingVad> {
            // With the detector on: the compact one, as a build without the Silero model has.
            if (s.vad_enabled)
                return managers::audio::make_recording_vad(s, m_dir.path() / "resources");
            return managers::audio::RecordingVad { std::make_unique<PassVad>(), 45, 165 };
        };
        // The hook is looked up when the step runs, so a test can set it after SetUp. The check is
        // needed because calling an empty std::function throws.
        audio_options.in_output_mute_step = [this] {
            if (m_in_output_mute_step)
                m_in_output_mute_step();
        };
        auto recording = managers::audio::AudioRecordingManager::create(*m_store, m_events, [](std::vector<float>) { },
            app->transcription->live_sample_sink(), std::move(audio_options));
        ASSERT_TRUE(recording) << recording.error().message();
        app->recording = std::move(recording).value();
        *recording_ptr = app->recording;
        auto history = managers::history::HistoryManager::create_in(m_data, managers::history::HistorySettings::from_store(*m_store), *m_events);
        ASSERT_TRUE(history) << history.error().message();
        app->history = std::make_shared<managers::history::HistoryManager>(std::move(history).value());
        app->data_folder = m_data;

        app->output.settings = m_store.get();
        app->output.main_thread = &m_main.main();
        app->output.input = std::make_shared<clipboard::input::InputSimulationState>();
        app->output.clipboard = std::move(clipboard).value();
        app->output.windows = std::shared_ptr<platform::focus::WindowSystem>(std::move(windows).value());
        // A copy of the name for the callback to own, as display() returns only a reference into
        // the X server object.
        auto const name = display();
        auto initialised = app->output.input->initialise([name] { return platform::input::open_xtest_simulator(name); });
        ASSERT_TRUE(initialised) << initialised.error().message();
        // The hook runs before the new state is stored. A hook that blocks therefore holds up the
        // step that changed the tray, and m_tray keeps the old state meanwhile.
        app->tray = [this](actions::TrayState state) {
            if (m_in_tray)
                m_in_tray(state);
            m_tray = state;
        };
        app->show_overlay = [this](overlay::OverlayMode state) {
            std::lock_guard lock(m_overlay_mutex);
            m_overlay.push_back(std::string(stored_name(state)));
        };
        app->hide_overlay = [this] {
            std::lock_guard lock(m_overlay_mutex);
            m_overlay.push_back("hidden");
        };
        app->timings.return_after_paste_delay = 0ms;
        m_app = app;
        // The coordinator works on the app by reference, so the app must stay alive until this
        // thread has been joined.
        m_coordinator_thread = actions::start_coordinator(*m_app);
    }

    // The order matters: end the running operation, drop the coordinator so that its thread can
    // finish, join it, and only then release the app. The audio daemon goes last, after the
    // recording manager that reads from it.
    void TearDown() override
    {
        if (m_app) {
            // Whatever a failed test left running ends before the managers go.
            actions::cancel_current_operation(*m_app);
            m_app->coordinator.reset();
        }
        // After an early failure in SetUp there is no thread, and joining an empty std::thread
        // throws. Leaving a running one unjoined would end the whole test program when the member
        // is destroyed.
        if (m_coordinator_thread.joinable())
            m_coordinator_thread.join();
        m_app.reset();
        if (m_pulse)
            m_pulse->stop_feeding();
        m_pulse.reset();
        unsetenv("PULSE_SERVER");
    }

    std::string const& display() const { return m_x->display(); }
    void change_settings(std::function<void(settings::AppSettings&)> const& change) { settings::update_settings(*m_store, change); }

    // The caller must keep the returned window until the paste has arrived. Focus is checked with
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<TargetWindow> focused_target(TargetWindow::Options options = {})
    {
        auto target = std::make_unique<TargetWindow>(display(), std::move(options));
        set_input_focus(display(), target->window());
        EXPECT_TRUE(eventually([&] { return target->has_focus(); }, 10s));
        return target;
    }

    // The loopback server as the selected post-processing (and clean-up) provider.
    void use_provider(ProviderServer& server)
    {
        change_settings([&](settings::AppSettings& s) {
            s.post_process_provider_id = "custom";
            for (auto& provider : s.post_process_providers) {
                if (provider.id == "custom") {
                    provider.base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
                    // The tests' replies carry the answer as plain text, not as JSON fields.
                    provider.supports_structured_output = false;
                }
            }
            s.post_process_models["custom"] = "test-model";
            // front() on an empty list is undefined behaviour, so without prompts the selection
            // stays as it was.
            if (!s.post_process_prompts.empty())
                s.post_process_selected_prompt_id = s.post_process_prompts.front().id;
        });
        ASSERT_TRUE(settings::set_post_process_api_key(*m_store, "custom", "sk-loopback-test"));
    }

    // Only queues the message, stamped with the current time, and returns before the coordinator
    // has acted on it. The threshold matters to hold-or-toggle, which tells a tap from a hold by
    // it.
    void key(std::string const& binding, bool pressed, ShortcutActivation activation, std::chrono::milliseconds threshold = 0ms)
    {
        m_app->coordinator->send(InputMessage { binding, "ctrl+alt+space", pressed, activation, threshold,
            std::chrono::steady_clock::now(), false });
    }

    // Waits until the recording runs, plays the words into it and waits until they are in.
    void speak(std::string const& words)
    {
        // The events are counted from the start of the test, so in a second dictation that half is
        // already true and is_recording() does the waiting. A failed ASSERT leaves only this
        // helper; the test itself goes on.
        ASSERT_TRUE(eventually([&] { return m_events->count("recording-state-event") > 0 && m_app->recording->is_recording(); }, 60s));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(m_microphone.play(*m_pulse, transcribe::fixtures::tone_audio(words)));
        // The last samples still have to pass through the daemon into the recording; a stop sent
        // without this pause could cut off the end of the words.
        std::this_thread::sleep_for(400ms);
    }

    // The count is the total since the test began, not since the last call: a second dictation has
    // to wait for 2, or the first one's event satisfies it at once. The newest event is returned,
    // or a null Json after a timeout, which is also recorded as a failure.
    Json wait_for_completion(std::size_t count = 1)
    {
        EXPECT_TRUE(eventually([&] { return m_events->count("transcription-complete-event") >= count; }, 120s));
        auto const all = m_events->events("transcription-complete-event");
        return all.empty() ? Json() : all.back();
    }

    // The names (and phases) of the pipeline's events, in order.
    std::vector<std::string> pipeline_events() const
    {
        std::vector<std::string> names;
        for (auto const& event : m_events->events()) {
            if (event.name == "recording-state-event")
                names.push_back("state:" + event.payload["phase"].get<std::string>());
            else if (event.name == "stream-text-event") {
                // Three stream-text events in a row give one entry; with a state event between
                // them they would give two.
                if (names.empty() || names.back() != "stream-text")
                    names.push_back("stream-text");
            } else if (event.name == "transcription-complete-event")
                names.push_back("complete:" + event.payload["outcome"].get<std::string>());
        }
        return names;
    }

    // Returns the newest entry first. A failed read is recorded as a test failure and gives an
    // empty list, so callers can check the size without looking at the error.
    std::vector<managers::history::HistoryEntry> history_entries() const
    {
        auto page = m_app->history->get_entries_page(std::nullopt, std::nullopt);
        EXPECT_TRUE(page) << (page ? "" : page.error().message());
        return page ? page->entries : std::vector<managers::history::HistoryEntry> {};
    }

    // Declared first because m_data is built from it, and members are destroyed in reverse order,
    // so the folder outlasts everything that keeps files in it.
    TempDir m_dir;
    fs::path const m_data = m_dir.path() / "data";
    std::unique_ptr<PulseServer> m_pulse;
    std::unique_ptr<XServer> m_x;
    // The app holds a plain pointer to this store, so the store must outlive it.
    std::unique_ptr<settings::SettingsStore> m_store;
    std::shared_ptr<RecordingEvents> m_events = std::make_shared<RecordingEvents>();
    std::shared_ptr<RecordingNotices> m_notices = std::make_shared<RecordingNotices>();
    utils::MainLoopThread m_main;
    std::shared_ptr<DictationApp> m_app;
    std::thread m_coordinator_thread;
    // Written by the tray callback during a dictation and read by the test's thread.
    std::atomic<actions::TrayState> m_tray { actions::TrayState::Idle };
    std::mutex m_overlay_mutex;
    std::vector<std::string> m_overlay;
    // The daemon's feeding callback reads from this player, which is destroyed before m_pulse
    // would be; TearDown therefore stops the feeding first.
    MicrophonePlayer m_microphone;
    // Runs inside the output mute step of the readiness thread; set before the dictation.
    std::function<void()> m_in_output_mute_step;
    // Runs inside each change of the tray, a step of the dictation's start; set before it.
    std::function<void(actions::TrayState)> m_in_tray;
};

}
