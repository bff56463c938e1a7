// Recordings through the real capture stack: a private PulseAudio daemon whose microphone is a
// pipe source fed with known samples.

#include "managers/audio/audio_recording_manager.hpp"

#include "audio_feedback/output_mute.hpp"
#include "credentials/credential_store.hpp"
#include "pulse_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace korvid;
using namespace korvid::managers::audio;
using namespace std::chrono_literals;
using korvid::testing::eventually;

namespace {

// Distinct values for every sample of a 20011-sample period, so a recording can be placed in
// what was fed.
float distinct(std::uint64_t n) { return static_cast<float>((n * 7919) % 20011) / 40022.0f - 0.25f; }

float tone(std::uint64_t n, double hz) { return 0.02f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(n) / 16000.0)); }

vesko::recorder::RecorderTimeouts short_timeouts()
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
    std::size_t frame_size() const override { return 160; }
    void reset() override { }
};

class Recording : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = std::make_unique<korvid::testing::PulseServer>();
        ASSERT_EQ(m_server->problem(), "");
        setenv("PULSE_SERVER", m_server->server().c_str(), 1);
        settings::SettingsEnvironment environment;
        environment.system_languages = { "en-US" };
        environment.ui_language = "en";
        environment.is_catalog_language = [](std::string_view) { return true; };
        m_store = std::make_unique<settings::SettingsStore>(m_dir.path(), std::make_shared<credentials::MemoryCredentialStore>(), environment);
        m_events = std::make_shared<korvid::testing::RecordingEvents>();
    }
    void TearDown() override
    {
        m_manager.reset();
        m_server.reset();
        unsetenv("PULSE_SERVER");
    }

    AudioRecordingManager& manager(std::function<void(settings::AppSettings&)> change = {})
    {
        if (change)
            settings::update_settings(*m_store, change);
        AudioManagerOptions options;
        options.backend = vesko::recorder::default_backend();
        options.timeouts = short_timeouts();
        options.vad_factory = [](settings::AppSettings const&) -> Result<RecordingVad> { return RecordingVad { std::make_unique<PassVad>(), 45, 165 }; };
        options.idle_close_after = 300ms;
        auto created = AudioRecordingManager::create(*m_store, m_events, [this](std::vector<float> levels) {
            std::lock_guard lock(m_levels_mutex);
            m_levels.push_back(std::move(levels));
        }, [this](std::span<float const> s) { m_live_samples += s.size(); }, std::move(options));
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
        ASSERT_TRUE(eventually([&] { return m_live_samples.load() >= samples; }, 20s));
    }

    korvid::testing::TempDir m_dir;
    std::unique_ptr<korvid::testing::PulseServer> m_server;
    std::unique_ptr<settings::SettingsStore> m_store;
    std::shared_ptr<korvid::testing::RecordingEvents> m_events;
    std::shared_ptr<AudioRecordingManager> m_manager;
    std::mutex m_levels_mutex;
    std::vector<std::vector<float>> m_levels;
    std::atomic<std::size_t> m_live_samples { 0 };
};

// Where `recorded` starts in `fed`; recorded must be one contiguous run of it.
std::optional<std::size_t> place(std::vector<float> const& fed, std::vector<float> const& recorded)
{
    for (std::size_t start = 0; start + recorded.size() <= fed.size(); ++start) {
        if (std::equal(recorded.begin(), recorded.end(), fed.begin() + std::ptrdiff_t(start)))
            return start;
    }
    return std::nullopt;
}

}

TEST_F(Recording, StopReturnsExactlyTheFedSamplesIncludingTheExtraBuffer)
{
    m_server->start_feeding(distinct);
    auto& audio = manager([](auto& s) { s.extra_recording_buffer_ms = 300; });
    record(16000);
    auto const live_at_stop = m_live_samples.load();
    auto const started = std::chrono::steady_clock::now();
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(samples);
    // The extra buffer kept recording: about 300 ms more than at the stop request.
    EXPECT_GE(samples->size(), live_at_stop + 4000);
    EXPECT_EQ(samples->size(), m_live_samples.load());
    auto const fed = m_server->fed();
    EXPECT_TRUE(place(fed, *samples).has_value()) << "the recording is not a contiguous run of the fed samples";
    EXPECT_FALSE(audio.is_recording());
    EXPECT_FALSE(audio.last_recording_silent());
    // On demand without the lazy close: the stream closes after the recording.
    EXPECT_FALSE(audio.stream_is_open());
}

TEST_F(Recording, LevelsOfAToneLandInItsBand)
{
    // 1406 Hz is bin 45, amid band 8 (bins 41 to 48); quiet enough that no band saturates.
    m_server->start_feeding([](std::uint64_t n) { return tone(n, 1406.0); });
    auto& audio = manager();
    record(8000);
    (void)audio.stop_recording("ptt", audio.cancel_generation());
    std::lock_guard lock(m_levels_mutex);
    ASSERT_GE(m_levels.size(), 10u);
    auto const& levels = m_levels.back();
    ASSERT_EQ(levels.size(), 16u);
    auto const loudest = std::max_element(levels.begin(), levels.end()) - levels.begin();
    EXPECT_EQ(loudest, 8);
    EXPECT_GT(levels[8], 0.3f);
    EXPECT_LT(levels[0], 0.2f);
    EXPECT_LT(levels[15], 0.2f);
}

TEST_F(Recording, ShortRecordingsArePaddedAndSilenceIsReported)
{
    m_server->start_feeding([](std::uint64_t) { return 0.0f; });
    auto& audio = manager();
    record(1600);
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), kPaddedRecordingLength);
    EXPECT_TRUE(std::all_of(samples->begin(), samples->end(), [](float s) { return s == 0.0f; }));
    EXPECT_TRUE(audio.last_recording_silent());
}

TEST_F(Recording, StartStopAndCancelRules)
{
    m_server->start_feeding(distinct);
    auto& audio = manager([](auto& s) { s.lazy_stream_close = true; });
    record(1600);
    auto second = audio.try_start_recording("other", VadMode::Off);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Already recording");
    EXPECT_FALSE(audio.stop_recording("other", audio.cancel_generation())) << "another binding stops nothing";
    EXPECT_TRUE(audio.is_recording());

    auto const noted = audio.cancel_generation();
    auto const epoch = audio.recording_epoch();
    EXPECT_TRUE(audio.cancel_recording());
    EXPECT_FALSE(audio.is_recording());
    EXPECT_GT(audio.recording_epoch(), epoch);
    EXPECT_FALSE(audio.stop_recording("ptt", noted)) << "a cancelled recording returns nothing";
    EXPECT_FALSE(audio.cancel_recording()) << "nothing left to cancel";

    // The lazy close keeps the stream for the next recording, then closes it when idle.
    EXPECT_TRUE(audio.stream_is_open());
    m_live_samples = 0;
    record(1600);
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_TRUE(audio.stream_is_open());
    EXPECT_TRUE(eventually([&] { return !audio.stream_is_open(); }, 10s));
}

TEST_F(Recording, AnUnloadedSourceKeepsTheSamplesSoFar)
{
    m_server->start_feeding(distinct);
    korvid::testing::LogCapture logs;
    auto& audio = manager([](auto& s) { s.always_on_microphone = true; });
    EXPECT_TRUE(audio.stream_is_open());
    // Over a second, so the result is not padded.
    record(17600);
    ASSERT_EQ(m_server->pactl({ "unload-module", "module-pipe-source" }), 0);
    // The recording ends at the failure; nothing arrives after it.
    ASSERT_TRUE(eventually([&] {
        auto const before = m_live_samples.load();
        std::this_thread::sleep_for(400ms);
        return m_live_samples.load() == before;
    }));
    auto const kept = m_live_samples.load();
    auto samples = audio.stop_recording("ptt", audio.cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_GE(samples->size(), 17600u);
    EXPECT_EQ(samples->size(), kept);
    EXPECT_TRUE(place(m_server->fed(), *samples).has_value());
    EXPECT_FALSE(logs.matching("Recording cut short by a microphone failure").empty());
}

TEST_F(Recording, OutputMuteIsRestoredUnlessItWasMutedBefore)
{
    auto& audio = manager();
    for (bool before : { false, true }) {
        SCOPED_TRACE(before);
        ASSERT_TRUE(audio_feedback::set_output_mute(before));
        auto const was = audio_feedback::output_muted();
        ASSERT_TRUE(was);
        EXPECT_EQ(*was, before);
        ASSERT_TRUE(audio_feedback::set_output_mute(true));
        audio.note_output_muted(*was);
        EXPECT_EQ(*audio_feedback::output_muted(), true);
        audio.restore_output_mute();
        EXPECT_EQ(*audio_feedback::output_muted(), before);
    }
}

TEST_F(Recording, UnreachableServerIsAnErrorNotAWait)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    auto const started = std::chrono::steady_clock::now();
    auto muted = audio_feedback::output_muted();
    EXPECT_FALSE(muted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}
