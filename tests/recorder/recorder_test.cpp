/*
 * Drives a real Recorder against a fake backend through opening, recording, stopping, failing and
 * closing, and checks which result or error comes out of each. Tests steer the fake device through
 * its shared control, collect audio in a shared Collected that outlives the sink, and wait by
 * polling with eventually or by short sleeps. A failure that ends a recording usually arrives
 * inside a successful stop, as an outcome of kind Failed; stop itself fails when it is misused or
 * when delivery is stuck. Short bounds keep the waits near a second, and several expected messages
 * quote those bounds, so the two must change together.
 */
#include "vesko-recorder/capture/recorder.hpp"

#include "fake_backend.hpp"
#include "sinks.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include "utils/logging.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace vesko::recorder;
using namespace vesko::recorder::testing;
using namespace std::chrono_literals;
using korvid::testing::eventually;
using korvid::testing::LogCapture;

namespace {

// Expected texts elsewhere depend on these values: "no audio 1." and "no audio callback for 1."
// come from the two 1 s bounds, and "bound 1.5 s" from delivery_stall_bound.
RecorderTimeouts fast_timeouts()
{
    RecorderTimeouts t;
    t.open_timeout = 2s;
    t.close_stream_timeout = 1s;
    t.close_delivery_timeout = 500ms;
    // Wide enough that a loaded CI machine never trips them by accident.
    t.first_audio_bound = 1s;
    t.stall_bound = 1s;
    // Longer than stall_bound, so the two kinds of stall have distinct limits and the reported
    // seconds tell them apart.
    t.delivery_stall_bound = 1500ms;
    // Well below stop_timeout, so a stop that uses its whole drain time still has room to answer.
    t.stop_drain_bound = 200ms;
    t.stop_timeout = 1s;
    // Sleeps of 50 to 100 ms in the tests span several of these ticks, which gives the watchdog
    // time to act wrongly if it is going to.
    t.watchdog_tick = 10ms;
    return t;
}

// Leaves frames_per_chunk unset, so a chunk is 10 ms long: 160 frames at 16000 Hz. Tests that
// convert a sleep into a number of chunks rely on this.
RecorderConfig mono16k(std::optional<std::string> device = std::nullopt)
{
    RecorderConfig config;
    config.device_id = std::move(device);
    config.sample_rate = 16000;
    config.channel_selection = ChannelSelection::average();
    return config;
}

// Throws instead of using ASSERT, because a fatal googletest assertion can only be used in a
// function returning void. The exception still fails the calling test and carries the error text.
Recorder open_ok(std::shared_ptr<FakeBackend> backend, RecorderConfig config = mono16k(), RecorderTimeouts timeouts = fast_timeouts(),
    std::shared_ptr<Clock const> clock = nullptr)
{
    auto opened = Recorder::open(std::move(config), OpenOptions { std::move(backend), timeouts, std::move(clock) });
    if (!opened)
        throw std::runtime_error(opened.error().to_string());
    return std::move(opened).value();
}

}

// Both ends of the rate range are inclusive, so 1000 and 768000 open while 999 and 768001 do not.
// The build counter staying at 0 shows that a refusal comes before any stream is built.
TEST(RecorderOpen, RejectsBadConfigurationBeforeAnyThread)
{
    struct Case {
        std::optional<std::uint32_t> rate;
        std::optional<std::uint64_t> frames;
        std::optional<std::string> error;
    };
    Case const cases[] = {
        { 999, {}, "the requested format is not supported: sample_rate 999 Hz is outside 1000..=768000 Hz" },
        { 768001, {}, "the requested format is not supported: sample_rate 768001 Hz is outside 1000..=768000 Hz" },
        { 1000, {}, std::nullopt },
        { 768000, {}, std::nullopt },
        { 16000, 0, "the requested format is not supported: frames_per_chunk must be at least 1" },
    };
    for (auto const& c : cases) {
        auto backend = backend_with({ fake_device("Mic", { 48000, 2, SampleFormat::F32 }) });
        auto config = mono16k();
        config.sample_rate = c.rate;
        // An unset value asks for the default size, which is not the same as 0: an explicit 0 is
        // an error.
        config.frames_per_chunk = c.frames;
        auto opened = Recorder::open(config, OpenOptions { backend, fast_timeouts(), nullptr });
        if (c.error) {
            ASSERT_FALSE(opened) << *c.rate;
            EXPECT_EQ(opened.error().to_string(), *c.error);
            EXPECT_EQ(backend->devices[0].control->builds.load(), 0);
        } else {
            // The text after the expectation is evaluated only when it fails, so error() is not
            // called on an open recorder.
            EXPECT_TRUE(opened) << *c.rate << ": " << opened.error().to_string();
        }
    }
}

// Covers the checks that need the device's own format, and the default chunk size of 10 ms rounded
// to a whole frame: 44100 Hz gives 441, and 22050 Hz gives 220.5, which becomes 221. An explicit
// size may reach exactly 10 s, so 160000 frames pass at 16000 Hz and 160001 do not.
TEST(RecorderOpen, ChecksTheDeviceFormatAndSizesChunks)
{
    struct Case {
        char const* name;
        StreamFormat format;
        ChannelSelection selection;
        // Unset means the recording keeps the device's own rate, as the 44100 Hz case shows with
        // its 441 frames.
        std::optional<std::uint32_t> rate;
        std::optional<std::uint64_t> frames;
        std::optional<RecorderErrorKind> error;
        std::string detail;
        // Counted in frames, not samples: the four-channel case expects 480 although such a chunk
        // holds 1920 samples.
        std::uint64_t expected_frames;
        std::uint16_t expected_channels;
    };
    Case const cases[] = {
        { "channel 2 of stereo", { 48000, 2, SampleFormat::I16 }, ChannelSelection::channel(2), 16000, {},
            RecorderErrorKind::InvalidChannel, "channel 2 requested; the device has 2 (numbered from 0)", 0, 0 },
        { "channel 1 of mono", { 16000, 1, SampleFormat::I16 }, ChannelSelection::channel(1), 16000, {},
            RecorderErrorKind::InvalidChannel, "channel 1 requested; the device has 1 (numbered from 0)", 0, 0 },
        { "channel 1 of stereo", { 48000, 2, SampleFormat::I16 }, ChannelSelection::channel(1), 16000, {}, {}, "", 160, 1 },
        { "chunk over ten seconds", { 16000, 1, SampleFormat::I16 }, ChannelSelection::all(), 16000, 160001,
            RecorderErrorKind::UnsupportedFormat, "frames_per_chunk 160001 is more than 10 s at 16000 Hz", 0, 0 },
        { "chunk of ten seconds", { 16000, 1, SampleFormat::I16 }, ChannelSelection::all(), 16000, 160000, {}, "", 160000, 1 },
        { "zero channels", { 48000, 0, SampleFormat::F32 }, ChannelSelection::all(), 16000, {}, RecorderErrorKind::Backend,
            "the device reports 0 channels at 48000 Hz", 0, 0 },
        { "device rate by default", { 44100, 2, SampleFormat::F32 }, ChannelSelection::average(), {}, {}, {}, "", 441, 1 },
        { "22050 Hz default chunk", { 48000, 2, SampleFormat::F32 }, ChannelSelection::average(), 22050, {}, {}, "", 221, 1 },
        { "all of four channels", { 48000, 4, SampleFormat::F32 }, ChannelSelection::all(), {}, {}, {}, "", 480, 4 },
    };
    for (auto const& c : cases) {
        auto backend = backend_with({ fake_device("Mic", c.format) });
        RecorderConfig config;
        config.sample_rate = c.rate;
        config.frames_per_chunk = c.frames;
        config.channel_selection = c.selection;
        auto opened = Recorder::open(config, OpenOptions { backend, fast_timeouts(), nullptr });
        if (c.error) {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error().kind(), *c.error) << c.name;
            EXPECT_EQ(opened.error().detail(), c.detail) << c.name;
            // The device is already known when these checks fail, so the error must name it.
            EXPECT_EQ(opened.error().device()->name, "Mic") << c.name;
            // The format is judged from what the device reports, before a stream is built.
            EXPECT_EQ(backend->devices[0].control->builds.load(), 0) << c.name;
            continue;
        }
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().to_string();
        EXPECT_EQ(opened->frames_per_chunk(), c.expected_frames) << c.name;
        EXPECT_EQ(opened->delivery_channels(), c.expected_channels) << c.name;
        // The device keeps reporting its own channel count, even where the selection reduces
        // delivery to one channel.
        EXPECT_EQ(opened->device().channels, c.format.channels) << c.name;
    }
}

// Three failures at different points: looking up the device, building the stream, and the consent
// check of a backend that does that check at the start.
TEST(RecorderOpen, BackendFailuresBecomeRecorderErrors)
{
    auto backend = backend_with({ fake_device("Mic", { 48000, 2, SampleFormat::F32 }) });
    // An unknown ID is an error; the recorder must not fall back to the Mic that is present.
    auto opened = Recorder::open(mono16k("fake:missing"), OpenOptions { backend, fast_timeouts(), nullptr });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "no input device is available: No input device with ID fake:missing");

    // Changes the device held by the backend, which the test still shares, so the next open sees
    // it.
    backend->devices[0].build_error = BackendError { "Failed to build input stream: Access denied", BackendErrorKind::PermissionDenied };
    opened = Recorder::open(mono16k(), OpenOptions { backend, fast_timeouts(), nullptr });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(opened.error().device()->name, "Mic");
    EXPECT_TRUE(opened.error().detail()->starts_with("microphone access is denied for desktop apps"));

    auto checking = backend_with({ fake_device("Mic", { 48000, 2, SampleFormat::F32 }) });
    // With this set, denied consent alone makes the open fail, without any build error.
    checking->consent_at_start = true;
    checking->consent = MicrophoneConsent::Denied;
    opened = Recorder::open(mono16k(), OpenOptions { checking, fast_timeouts(), nullptr });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), RecorderErrorKind::PermissionDenied);
}

// The build takes 400 ms and open gives up after 100 ms, so the stream comes into being when no
// caller is left to own it. It must still be released, exactly once, or the microphone would stay
// in use.
TEST(RecorderOpen, TimesOutAndReleasesTheLateStream)
{
    auto device = fake_device("Slow", { 48000, 2, SampleFormat::F32 });
    device.build_delay = 400ms;
    // Shares the counters with the device given to the backend, so they can be read although no
    // recorder was returned.
    auto control = device.control;
    auto backend = backend_with({ device });
    auto timeouts = fast_timeouts();
    timeouts.open_timeout = 100ms;
    auto opened = Recorder::open(mono16k(), OpenOptions { backend, timeouts, nullptr });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), RecorderErrorKind::OpenTimedOut);
    EXPECT_EQ(opened.error().detail(), "no result within 0.1 s");
    // Polled, because the release can happen only after the slow build ends, about 300 ms after
    // open has returned.
    EXPECT_TRUE(eventually([&] { return control->releases.load() == 1; }));
    EXPECT_EQ(control->builds.load(), 1);
}

// Plays a 1000 Hz tone at 48000 Hz in stereo and checks level and pitch after conversion to 16000
// Hz mono. A wrong scale or sign bias in a format shows up in the level, and a wrong resampling
// ratio in the frequency.
TEST(Recorder, RecordsEverySampleFormatAs16kMono)
{
    // The cast needs the enumerators to run from 0 without gaps.
    for (int f = 0; f < kSampleFormatCount; ++f) {
        auto const format = static_cast<SampleFormat>(f);
        auto backend = backend_with({ fake_device("Mic", { 48000, 2, format }, sine(1000.0, 48000)) });
        auto recorder = open_ok(backend);
        auto out = std::make_shared<Collected>();
        auto [first_tx, first_rx] = korvid::utils::OneShot<std::monostate>::make();
        ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out), std::move(first_tx)));
        EXPECT_TRUE(first_rx.receive_for(1s)) << sample_format_name(format);
        // Twenty chunks are 3200 samples. After the 400 skipped below, at least 2800 remain, or
        // 0.175 s, so one zero crossing more or less shifts the estimate by under 6 Hz, well
        // within the 20 Hz allowed.
        ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 20; })) << sample_format_name(format);
        auto finished = recorder.stop();
        ASSERT_TRUE(finished) << finished.error().to_string();
        EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped);
        // The sender was used up by the first chunk, so there is none left to hand back.
        EXPECT_FALSE(finished->first_chunk_tx);
        // Includes the last chunk, which must be filled up to full length although the stop may
        // fall in the middle of it. The vectors are read without the mutex here, which relies on
        // stop having ended delivery.
        for (auto length : out->lengths)
            ASSERT_EQ(length, 160u);
        // Eight-bit samples have steps of 1/128, about 0.008, which is already more than the
        // tolerance used for the finer formats.
        auto const tolerance = format == SampleFormat::U8 || format == SampleFormat::I8 ? 0.02 : 0.005;
        // A sine with a peak of 0.5 has a level of 0.5 divided by the square root of 2, about
        // 0.354.
        EXPECT_NEAR(rms(out->samples, 400), 0.5 / std::sqrt(2.0), tolerance) << sample_format_name(format);
        EXPECT_NEAR(frequency(out->samples, 16000, 400), 1000.0, 20.0) << sample_format_name(format);
        EXPECT_TRUE(recorder.close());
    }
}

// Walks one recorder through calls in the wrong order and checks that each refusal leaves it
// usable.
TEST(Recorder, MisuseOfStartAndStop)
{
    auto backend = backend_with({ fake_device("Mic", { 16000, 1, SampleFormat::I16 }) });
    auto recorder = open_ok(backend);
    EXPECT_EQ(recorder.stop().error().kind(), RecorderErrorKind::NotRecording);
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
    auto again = recorder.start(std::make_unique<CollectingSink>(out));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "a recording is already active");
    // The refused second start must not have disturbed the first recording, which can still be
    // stopped normally.
    EXPECT_TRUE(recorder.stop());
    EXPECT_TRUE(recorder.close());
    // Closing again is allowed and succeeds.
    EXPECT_TRUE(recorder.close());
    // A closed recorder reports that its delivery thread is gone; it does not start again by
    // itself.
    auto after = recorder.start(std::make_unique<CollectingSink>(out));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), RecorderErrorKind::Processing);
    EXPECT_EQ(after.error().detail(), "the delivery thread exited");
}

// With chunks of 16000 frames, or 1 s, a recording of about 100 ms never fills one. Stop must
// deliver what there is as a single chunk: roughly 1600 real frames, then zeros up to 16000.
TEST(Recorder, ShortRecordingIsOnePaddedChunk)
{
    auto backend = backend_with({ fake_device("Mic", { 16000, 1, SampleFormat::F32 }) });
    auto config = mono16k();
    config.frames_per_chunk = 16000;
    auto recorder = open_ok(backend, config);
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
    std::this_thread::sleep_for(100ms);
    auto finished = recorder.stop();
    ASSERT_TRUE(finished);
    ASSERT_EQ(out->chunk_count(), 1u);
    auto const frames = out->frames[0];
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 16000u);
    EXPECT_EQ(out->lengths[0], 16000u);
    // The first sample after the real audio. A frame index works as a sample index here because
    // delivery is mono.
    EXPECT_EQ(out->last_chunk[frames], 0.0f);
}

// The device is stalled before opening, so opening succeeds but no audio ever comes, and
// first_audio_bound must turn that into NoAudio. The failure is kept, and a later start returns
// it.
TEST(RecorderWatchdog, SilentDeviceFailsOnceWithNoAudio)
{
    LogCapture logs({ .debug_mode = true });
    auto device = fake_device("Mute", { 48000, 2, SampleFormat::F32 });
    device.control->stalled = true;
    auto control = device.control;
    auto recorder = open_ok(backend_with({ device }));
    EXPECT_FALSE(recorder.has_failed());
    ASSERT_TRUE(eventually([&] { return recorder.has_failed(); }));
    // Read once without polling, so the stream must already be released when the failure becomes
    // visible.
    EXPECT_EQ(control->releases.load(), 1);
    auto start = recorder.start(std::make_unique<CollectingSink>(std::make_shared<Collected>()));
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().kind(), RecorderErrorKind::NoAudio);
    // Only the start of the number is compared, since the watchdog notices up to a tick or more
    // after the 1 s bound.
    EXPECT_TRUE(start.error().detail()->starts_with("no audio 1.")) << *start.error().detail();
    EXPECT_TRUE(start.error().to_string().starts_with("Mute (Fake) never delivered audio"));
    // About five more watchdog ticks, in which a failure that was not remembered would be logged
    // again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logs.count("recorder failed: "), 1);
    EXPECT_TRUE(recorder.close());
}

// Both faults look the same from outside, as audio callbacks that stop coming, so both must end as
// Stalled. Stop then still succeeds, and its outcome carries the error, so the caller keeps the
// chunks already delivered.
TEST(RecorderWatchdog, StallDuringRecordingKeepsTheEarlierAudio)
{
    // A device that stops calling back, and a capture thread ended by a fault in its callback.
    for (bool capture_fault : { false, true }) {
        auto device = fake_device("Mic", { 48000, 2, SampleFormat::F32 });
        auto control = device.control;
        auto recorder = open_ok(backend_with({ device }));
        auto out = std::make_shared<Collected>();
        ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
        // Makes sure audio has been flowing, so the failure is a stall and not NoAudio.
        ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 5; }));
        if (capture_fault)
            control->throw_in_capture = true;
        else
            control->stalled = true;
        ASSERT_TRUE(eventually([&] { return recorder.has_failed(); })) << capture_fault;
        auto finished = recorder.stop();
        ASSERT_TRUE(finished);
        ASSERT_EQ(finished->outcome.kind, RecordingEnd::Kind::Failed);
        auto const& error = *finished->outcome.error;
        EXPECT_EQ(error.kind(), RecorderErrorKind::Stalled);
        EXPECT_TRUE(error.detail()->starts_with("no audio callback for 1.")) << *error.detail();
        EXPECT_NE(error.detail()->find("during a recording, after "), std::string::npos);
        EXPECT_GE(out->chunk_count(), 5u);
        EXPECT_TRUE(recorder.close());
        // Checked after close, so it also shows that close does not release the stream a second
        // time after the failure.
        EXPECT_EQ(control->releases.load(), 1) << capture_fault;
    }
}

// Without a recording nobody is losing audio, so neither a silent device nor a jump of the clock
// may count as a failure. The recorder must then still record normally once the device resumes.
TEST(RecorderWatchdog, IdleStallAndIdleSuspensionAreNotFailures)
{
    auto clock = std::make_shared<ShiftableClock>();
    auto device = fake_device("Mic", { 16000, 1, SampleFormat::I16 });
    auto control = device.control;
    auto recorder = open_ok(backend_with({ device }), mono16k(), fast_timeouts(), clock);
    // Audio must arrive before the stall begins; a device that has never delivered fails even
    // while idle.
    ASSERT_TRUE(eventually([&] { return control->frames_sent.load() > 0; }));
    // Three watchdog ticks, which let it notice that audio has started.
    std::this_thread::sleep_for(30ms);
    control->stalled = true;
    // 1.2 s in all, past the stall bound that would end a recording.
    std::this_thread::sleep_for(fast_timeouts().stall_bound + 200ms);
    // The clock leaps while hardly any real time passes, which is how the recorder sees a
    // suspended process.
    clock->jump(30s);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(recorder.has_failed());
    // Resumed before start, because from then on the same silence would be a failure.
    control->stalled = false;
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
    ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 3; }));
    auto finished = recorder.stop();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped);
}

// The same 30 s jump that is harmless when idle means lost audio during a recording, so the
// outcome must be Failed.
TEST(RecorderWatchdog, SuspensionDuringRecordingIsAStall)
{
    auto clock = std::make_shared<ShiftableClock>();
    auto recorder = open_ok(backend_with({ fake_device("Mic", { 16000, 1, SampleFormat::I16 }) }), mono16k(), fast_timeouts(), clock);
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(std::make_shared<Collected>())));
    std::this_thread::sleep_for(50ms);
    clock->jump(30s);
    // Called straight after the jump without waiting for has_failed, so the result must be right
    // even if no watchdog tick has come in between.
    auto finished = recorder.stop();
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->outcome.kind, RecordingEnd::Kind::Failed);
    EXPECT_EQ(finished->outcome.error->kind(), RecorderErrorKind::Stalled);
    // Compared only up to the decimal point, because the real time that passes is added to the 30
    // s.
    EXPECT_TRUE(finished->outcome.error->detail()->starts_with("the process was suspended for 30."))
        << *finished->outcome.error->detail();
}

// The sink blocks in its first push while the device goes on sending, so it is delivery that
// stalls and not capture. Stop cannot return an outcome, because the sink is still held by the
// stuck thread, and fails with SinkStalled.
TEST(RecorderWatchdog, BlockedSinkIsSinkStalled)
{
    auto gate = std::make_shared<Gate>();
    auto recorder = open_ok(backend_with({ fake_device("Mic", { 16000, 1, SampleFormat::I16 }) }));
    auto out = std::make_shared<Collected>();
    // The gate is captured by value, so it stays alive for a delivery thread that is still waiting
    // on it.
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out, [gate] { gate->wait(); })));
    ASSERT_TRUE(eventually([&] { return recorder.has_failed(); }));
    auto stopped = recorder.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), RecorderErrorKind::SinkStalled);
    EXPECT_TRUE(stopped.error().detail()->starts_with("the delivery thread made no progress for 1.5 s (bound 1.5 s)")) << *stopped.error().detail();
    // Close must succeed while the sink is still blocked; the gate is opened only afterwards.
    EXPECT_TRUE(recorder.close());
    gate->release();
}

// Here stop itself finds the stuck sink: its own 200 ms limit runs out long before the 10 s stall
// bound, which is raised so that the watchdog cannot report first.
TEST(Recorder, UnansweredStopIsSinkStalled)
{
    auto gate = std::make_shared<Gate>();
    // The sink runs freely until this is set, so the recording is under way before it blocks.
    auto blocking = std::make_shared<std::atomic<bool>>(false);
    auto timeouts = fast_timeouts();
    timeouts.delivery_stall_bound = 10s;
    timeouts.stop_timeout = 200ms;
    auto recorder = open_ok(backend_with({ fake_device("Mic", { 16000, 1, SampleFormat::I16 }) }), mono16k(), timeouts);
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out, [gate, blocking] {
        if (*blocking)
            gate->wait();
    })));
    ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 1; }));
    *blocking = true;
    // About five chunks of 10 ms, enough for the sink to be inside the gate when stop is called.
    std::this_thread::sleep_for(50ms);
    auto stopped = recorder.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), RecorderErrorKind::SinkStalled);
    EXPECT_EQ(stopped.error().detail(), "stop did not complete within 0.2 s");
    // A stop that timed out leaves the recorder failed, and later starts repeat the same kind of
    // error.
    EXPECT_EQ(recorder.start(std::make_unique<CollectingSink>(out)).error().kind(), RecorderErrorKind::SinkStalled);
    gate->release();
    EXPECT_TRUE(recorder.close());
}

// Maps each fatal stream error to the kind the caller sees. A vanished device is ambiguous: it
// counts as PermissionDenied if consent is now denied, unless the backend already checks consent
// at the start, in which case it is DeviceLost. The other categories are decided by the error
// alone.
TEST(Recorder, StreamErrorsAreClassified)
{
    struct Case {
        char const* name;
        LayerError error;
        MicrophoneConsent consent;
        bool consent_at_start;
        RecorderErrorKind kind;
    };
    Case const cases[] = {
        { "unplugged", { LayerErrorCategory::DeviceNotAvailable, "Entity killed" }, MicrophoneConsent::Unknown, false,
            RecorderErrorKind::DeviceLost },
        { "revoked consent", { LayerErrorCategory::DeviceNotAvailable, "Entity killed" }, MicrophoneConsent::Denied, false,
            RecorderErrorKind::PermissionDenied },
        { "consent checked at start", { LayerErrorCategory::DeviceNotAvailable, "x" }, MicrophoneConsent::Denied, true,
            RecorderErrorKind::DeviceLost },
        { "invalidated", { LayerErrorCategory::StreamInvalidated, std::nullopt }, MicrophoneConsent::Allowed, false,
            RecorderErrorKind::StreamInvalidated },
        { "moved", { LayerErrorCategory::DeviceChanged, std::nullopt }, MicrophoneConsent::Allowed, false,
            RecorderErrorKind::StreamInvalidated },
        { "access", { LayerErrorCategory::PermissionDenied, "Access denied" }, MicrophoneConsent::Allowed, false,
            RecorderErrorKind::PermissionDenied },
        { "other", { LayerErrorCategory::BackendSpecific, "Internal error" }, MicrophoneConsent::Allowed, false,
            RecorderErrorKind::Backend },
    };
    for (auto const& c : cases) {
        auto device = fake_device("Mic", { 16000, 1, SampleFormat::I16 });
        auto control = device.control;
        auto backend = backend_with({ device });
        backend->consent_at_start = c.consent_at_start;
        auto recorder = open_ok(backend);
        auto out = std::make_shared<Collected>();
        ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
        ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 2; })) << c.name;
        // Set after opening, so that denied consent cannot fail the open, and before the error is
        // injected, because consent matters when the error is classified.
        backend->consent = c.consent;
        control->inject(c.error);
        ASSERT_TRUE(eventually([&] { return recorder.has_failed(); })) << c.name;
        auto finished = recorder.stop();
        ASSERT_TRUE(finished) << c.name;
        ASSERT_EQ(finished->outcome.kind, RecordingEnd::Kind::Failed) << c.name;
        auto const& error = *finished->outcome.error;
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        // An error that ends a recording says how far into it the failure came.
        EXPECT_TRUE(error.elapsed()) << c.name;
        if (c.kind == RecorderErrorKind::PermissionDenied) {
            EXPECT_TRUE(error.detail()->starts_with("microphone access is denied")) << c.name;
        }
        EXPECT_EQ(control->releases.load(), 1) << c.name;
    }
}

// An overrun and a refused realtime priority are reported through the same path as fatal errors
// but must not end the recording.
TEST(Recorder, OverrunsAreCountedNotFatal)
{
    LogCapture logs({ .debug_mode = true });
    auto device = fake_device("Mic", { 16000, 1, SampleFormat::I16 });
    auto control = device.control;
    auto recorder = open_ok(backend_with({ device }));
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
    ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 2; }));
    control->inject({ LayerErrorCategory::BufferOverrun, std::nullopt });
    // Not an overrun, so it must not be counted: two reports go in and the log speaks of 1.
    control->inject({ LayerErrorCategory::RealtimeDenied, std::nullopt });
    // Leaves time for both reports to be handled before the recording ends.
    std::this_thread::sleep_for(60ms);
    auto finished = recorder.stop();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped);
    EXPECT_FALSE(recorder.has_failed());
    EXPECT_EQ(logs.count("the platform reported 1 xruns during the recording"), 1);
}

// The sink runs on the delivery thread, whose answer a stop has to wait for, so stopping from
// inside would wait for itself and is refused with StopFromSink. Close has to work there.
TEST(Recorder, SinkMayCloseButNotStopFromInside)
{
    // The sink needs the recorder's address, so the slot is filled after opening and before start.
    auto recorder_slot = std::make_shared<Recorder*>(nullptr);
    auto stop_kind = std::make_shared<std::optional<RecorderErrorKind>>();
    auto closed = std::make_shared<std::atomic<int>>(0);
    auto recorder = open_ok(backend_with({ fake_device("Mic", { 16000, 1, SampleFormat::I16 }) }));
    *recorder_slot = &recorder;
    auto out = std::make_shared<Collected>();
    int pushes = 0;
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out, [=, &pushes] {
        ++pushes;
        // The fourth push can only come if this refused stop left the recording running.
        if (pushes == 2)
            *stop_kind = (*recorder_slot)->stop().error().kind();
        if (pushes == 4 && (*recorder_slot)->close())
            closed->fetch_add(1);
    })));
    // The counter is atomic and is raised after stop_kind is written, so once it reads 1 the plain
    // value below can be read from this thread.
    ASSERT_TRUE(eventually([&] { return closed->load() == 1; }));
    EXPECT_EQ(*stop_kind, RecorderErrorKind::StopFromSink);
    EXPECT_TRUE(recorder.close());
}

// The exception ends its own recording as SinkPanicked with the exception's text, while the stream
// and the delivery thread live on for the next one.
TEST(Recorder, SinkExceptionEndsOnlyThatRecording)
{
    auto recorder = open_ok(backend_with({ fake_device("Mic", { 16000, 1, SampleFormat::I16 }) }));
    auto out = std::make_shared<Collected>();
    auto [first_tx, first_rx] = korvid::utils::OneShot<std::monostate>::make();
    ASSERT_TRUE(recorder.start(
        std::make_unique<CollectingSink>(out, [] { throw std::runtime_error("sink broke"); }), std::move(first_tx)));
    // The signal for the first chunk must arrive even though the push of that chunk throws.
    EXPECT_TRUE(first_rx.receive_for(1s));
    std::this_thread::sleep_for(50ms);
    auto finished = recorder.stop();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::SinkPanicked);
    EXPECT_EQ(finished->outcome.panic_message, "sink broke");
    EXPECT_FALSE(recorder.has_failed());
    auto next = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(next)));
    ASSERT_TRUE(eventually([&] { return next->chunk_count() >= 2; }));
    // A normal end shows that nothing of the earlier exception is carried over.
    EXPECT_EQ(recorder.stop()->outcome.kind, RecordingEnd::Kind::Stopped);
}

// Releasing takes 400 ms against a limit of 100 ms, so the first close reports CloseTimedOut. The
// release goes on in the background and must still happen exactly once.
TEST(Recorder, CloseTimesOutOnAStuckRelease)
{
    auto device = fake_device("Sticky", { 16000, 1, SampleFormat::I16 });
    device.release_delay = 400ms;
    auto control = device.control;
    auto timeouts = fast_timeouts();
    timeouts.close_stream_timeout = 100ms;
    auto recorder = open_ok(backend_with({ device }), mono16k(), timeouts);
    auto closed = recorder.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), RecorderErrorKind::CloseTimedOut);
    EXPECT_EQ(closed.error().detail(), "the platform did not release the stream within 0.1 s");
    // The timeout is reported once; closing again succeeds instead of repeating it.
    EXPECT_TRUE(recorder.close());
    EXPECT_TRUE(eventually([&] { return control->releases.load() == 1; }));
}
