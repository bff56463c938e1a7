/*
 * Provides the fixture and the sample generators for tests that record through a real daemon. A
 * test starts feeding a generator, calls manager() with its settings and then record(), and ends
 * with a stop or a cancel. On the way the manager's callbacks fill m_levels and m_live_samples,
 * which the tests poll. Afterwards place() looks for the returned samples in what was fed.
 */
#pragma once
// A recording manager on a private PulseAudio daemon whose microphone is a pipe source fed with
// known samples.

#include "managers/audio/audio_recording_manager.hpp"

#include "credentials/credential_store.hpp"
#include "support/pulse_server.hpp"
#include "support/eventually.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "support/english_environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace korvid::testing {

using namespace korvid::managers::audio;
using namespace std::chrono_literals;



// Distinct values for every sample of a 20011-sample period, so a recording can be placed in
// what was fed.
inline float distinct(std::uint64_t n) { return static_cast<float>((n * 7919) % 20011) / 40022.0f - 0.25f; }

// Sample n is taken at n / 16000 seconds, so hz is a true frequency only at a rate of 16 kHz. The
// peak is 0.02.
inline float tone(std::uint64_t n, double hz) { return 0.02f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(n) / 16000.0)); }

// Bounds that let a test see a failing stream soon. The watchdog tick is a sixtieth of the stall
// bound, so a stall is noticed with little extra delay.
inline vesko::recorder::RecorderTimeouts short_timeouts()
{
    vesko::recorder::RecorderTimeouts t;
    t.first_audio_bound = 3s;
    t.stall_bound = 600ms;
    t.watchdog_tick = 10ms;
    return t;
}

// A detector that keeps everything; the recordings here test the stream, not the detector.
class PassVad final : public audio_toolkit::vad::VoiceActivityDetector {
public:
    Result<audio_toolkit::vad::VadFrame> push_frame(std::span<float const> frame) override { return audio_toolkit::vad::VadFrame { frame }; }
    // 160 samples are 10 ms at 16 kHz.
    std::size_t frame_size() const override { return 160; }
    void reset() override { }
};

// Each test gets its own daemon, store and event sink. The manager is not built in SetUp, because
// the settings it starts with differ from test to test.
class Recording : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = std::make_unique<korvid::testing::PulseServer>();
        ASSERT_EQ(m_server->problem(), "");
        // The PulseAudio client library reads this variable when it connects, so it has to be set
        // before a manager or a mute call reaches for the server.
        setenv("PULSE_SERVER", m_server->server().c_str(), 1);
        auto const environment = korvid::testing::english_environment();
        m_store = std::make_unique<settings::SettingsStore>(m_dir.path(), std::make_shared<credentials::MemoryCredentialStore>(), environment);
        m_events = std::make_shared<korvid::testing::RecordingEvents>();
    }
    void TearDown() override
    {
        // The manager goes first, so its streams are closed while the daemon they are connected to
        // still runs.
        m_manager.reset();
        m_server.reset();
        unsetenv("PULSE_SERVER");
    }

    AudioRecordingManager& manager(std::function<void(settings::AppSettings&)> change = {})
    {
        // Settings are written before the manager exists, because create() already acts on them:
        // with the always-on setting the stream is open when it returns.
        if (change)
            settings::update_settings(*m_store, change);
        AudioManagerOptions options;
        options.backend = vesko::recorder::default_backend();
        options.timeouts = short_timeouts();
        options.vad_factory = [](settings::AppSettings const&) -> Result<RecordingVad> { return RecordingVad { std::make_unique<PassVad>(), 45, 165 }; };
        // Short, so the lazy close can be waited for within a test.
        options.idle_close_after = 300ms;
        auto created = AudioRecordingManager::create(*m_store, m_events, [this](std::vector<float> levels) {
            std::lock_guard lock(m_levels_mutex);
            m_levels.push_back(std::move(levels));
        }, [this](std::span<float const> s) { m_live_samples += s.size(); }, std::move(options));
        // An exception and not an ASSERT, since ASSERT needs a void function and this one returns
        // a reference.
        if (!created)
            throw std::runtime_error(created.error().message());
        m_manager = std::move(*created);
        return *m_manager;
    }

    // Starts a recording and waits until it holds at least `samples` live samples.
    void record(std::size_t samples, VadMode mode = VadMode::Off)
    {
        auto first = m_manager->try_start_recording("ptt", mode);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(first->receive_for(10s).has_value());
        // The counter runs on over several recordings. A test that records twice sets it to zero
        // in between, or this wait would be over at once.
        ASSERT_TRUE(eventually([&] { return m_live_samples.load() >= samples; }, 20s));
    }

    korvid::testing::TempDir m_dir;
    std::unique_ptr<korvid::testing::PulseServer> m_server;
    std::unique_ptr<settings::SettingsStore> m_store;
    std::shared_ptr<korvid::testing::RecordingEvents> m_events;
    std::shared_ptr<AudioRecordingManager> m_manager;
    // Guards m_levels, which the level callback fills while a test may be reading it.
    std::mutex m_levels_mutex;
    std::vector<std::vector<float>> m_levels;
    // Atomic because the live callback adds to it while the test polls it.
    std::atomic<std::size_t> m_live_samples { 0 };
};

// Where `recorded` starts in `fed`; recorded must be one contiguous run of it.
inline std::optional<std::size_t> place(std::vector<float> const& fed, std::vector<float> const& recorded)
{
    // With 5 fed and 3 recorded samples the starts 0, 1 and 2 are tried. A recording longer than
    // the feed gives no start at all, and an empty one matches at 0.
    for (std::size_t start = 0; start + recorded.size() <= fed.size(); ++start) {
        if (std::equal(recorded.begin(), recorded.end(), fed.begin() + std::ptrdiff_t(start)))
            return start;
    }
    return std::nullopt;
}

}
