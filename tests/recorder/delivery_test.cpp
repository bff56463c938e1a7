/*
 * Runs the recorder's delivery side on the test's own thread and compares what reaches a
 * collecting sink with known audio. Samples go through a capture producer into a ring; stepping
 * the delivery takes them out, through a converter where the rates differ, and on to the sink in
 * chunks. A test starts a recording, feeds and pumps audio, then stops, and the stop's reply
 * carries the outcome. Producer and delivery share one engine, which holds the flags of the stop
 * handshake. Stopping a healthy recording needs a second thread to acknowledge the drain, or it
 * ends as stalled.
 */
#include "vesko-recorder/capture/delivery.hpp"

#include "sinks.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace vesko::recorder;
using namespace vesko::recorder::testing;
using korvid::testing::LogCapture;

TEST(Resampler, BlockCoversWholeOutputFrames)
{
    // The expected block is the smallest multiple of the reduced input rate that reaches 1024
    // frames. 48000 to 16000 reduces to 3:1, so 342 * 3 = 1026; 44100 to 16000 reduces to 441:160,
    // so 3 * 441 = 1323; 16000 to 48000 is 1:3, where 1024 itself fits.
    struct Case {
        std::uint32_t in, out;
        std::size_t block;
    };
    Case const cases[] = { { 48000, 16000, 1026 }, { 44100, 16000, 1323 }, { 22050, 16000, 1323 }, { 16000, 48000, 1024 },
        { 8000, 16000, 1024 }, { 96000, 16000, 1026 } };
    for (auto const& c : cases)
        EXPECT_EQ(resampler_block_frames(c.in, c.out), c.block) << c.in << " -> " << c.out;
}

namespace {

// A delivery side driven on the test's thread, with a producer that only acknowledges drains. A
// device of two channels is averaged, as korvid captures.
struct DeliveryFixture {
    std::shared_ptr<Engine> engine;
    CaptureProducer producer;
    std::unique_ptr<Delivery> delivery;
    // Atomic because the destructor clears it while the acknowledging thread reads it.
    std::atomic<bool> acknowledging { true };
    std::thread acknowledger;

    DeliveryFixture(std::uint32_t device_rate, std::uint32_t output_rate, std::uint64_t frames_per_chunk,
        std::uint16_t device_channels = 1)
    {
        auto [tx, rx] = DeviceCommands::make();
        engine = std::make_shared<Engine>(tx, default_clock());
        // Room for two seconds of mono audio, 32000 samples at 16000 Hz. The overrun test depends
        // on this size, and the converter test on its signal being longer.
        auto ring = create_ring(2ull * device_rate);
        pretouch_ring(ring);
        std::unique_ptr<Resampler> resampler;
        // With equal rates the pipeline gets a null resampler, which selects the path that cuts
        // chunks straight from the ring.
        if (device_rate != output_rate)
            resampler = std::move(Resampler::create(device_rate, output_rate, 1)).value();
        DeliveryPipeline pipeline;
        pipeline.pipeline = std::make_unique<CapturePipeline>(std::move(resampler), 1, frames_per_chunk, device_rate, output_rate);
        // The two ends of the ring part here: the delivery side owns the consumer, the fixture's
        // producer owns the other end.
        pipeline.ring = std::move(ring.consumer);
        pipeline.channels = 1;
        pipeline.device_rate = device_rate;
        // How long a stop waits for the drain to be acknowledged. It must stay below the one
        // second that stop() waits for the reply, and the stalled test expects it in the error
        // text as 0.2 s.
        pipeline.stop_drain_bound = std::chrono::milliseconds(200);
        // The pipeline is mono whatever the device has, so several channels must be brought down
        // to one before the ring.
        auto const selection = device_channels == 1 ? ChannelSelection::all() : ChannelSelection::average();
        producer = CaptureProducer { selection, std::move(ring.producer), engine, device_channels };
        delivery = std::make_unique<Delivery>(std::move(pipeline), engine);
    }

    ~DeliveryFixture()
    {
        // The flag has to fall before the join, or the thread would loop for ever. Joining here
        // also ends its use of the engine and the producer before they are destroyed; tests that
        // never started it have nothing to join.
        acknowledging = false;
        if (acknowledger.joinable())
            acknowledger.join();
    }

    // Takes interleaved samples, so a stereo device needs two values per frame. The buffer is
    // passed by pointer and count, and has to outlive just this call.
    void feed(std::vector<float> const& samples)
    {
        produce(producer, CapturedSamples { SampleFormat::F32, samples.data(), samples.size() });
    }

    // Dates the start with the engine's clock and sets no reach back; a test that wants one, or a
    // throwing sink, builds the command itself.
    void start(std::shared_ptr<Collected> out)
    {
        delivery->handle(DeliveryCommand { DeliveryCommand::Start { std::nullopt, std::make_unique<CollectingSink>(out), engine->now() } });
    }

    // Steps until nothing more is ready, so a test can look at the sink right afterwards without
    // waiting. Less than a full chunk or converter block may stay behind until the stop.
    void pump()
    {
        while (delivery->ready_to_read())
            delivery->step();
    }

    // The capture thread's part of the stop handshake: a buffer without whole frames.
    void acknowledge_drains()
    {
        // Runs beside the test because stop() keeps the test's thread busy while the delivery
        // waits for the acknowledgement.
        acknowledger = std::thread([this] {
            std::vector<float> none;
            while (acknowledging) {
                // The producer is shared with feed(), so this thread touches it only while a drain
                // is requested and not yet acknowledged. Zero samples add nothing to the
                // recording.
                if (engine->drain_requested && !engine->drain_acknowledged)
                    produce(producer, CapturedSamples { SampleFormat::F32, none.data(), 0 });
                // Polling each millisecond answers well within the 200 ms bound.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    // Hands the reply's sender to the delivery and waits on the receiver. No other thread steps
    // the delivery, so the remaining audio has to be drained and the reply sent from within
    // handle(). Empty if no reply arrives.
    std::optional<FinishedRecording> stop()
    {
        auto [tx, rx] = StopReply::make();
        delivery->handle(DeliveryCommand { DeliveryCommand::Stop { std::move(tx) } });
        return rx.receive_for(std::chrono::seconds(1));
    }
};

// A sine of amplitude 0.5, whose RMS is 0.5 / sqrt(2), about 0.354.
std::vector<float> tone(std::size_t frames, double hz, double rate)
{
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
    return out;
}

}

TEST(Delivery, ConverterTailYieldsExactlyTheRateRatio)
{
    struct Case {
        std::uint32_t in;
        std::size_t frames;
    };
    // Lengths that fill neither whole converter blocks nor whole chunks, so the end of the signal
    // comes out only if the stop flushes the converter.
    Case const cases[] = { { 48000, 24123 }, { 44100, 22222 }, { 8000, 3001 } };
    for (auto const& c : cases) {
        DeliveryFixture fx(c.in, 16000, 160);
        fx.acknowledge_drains();
        auto out = std::make_shared<Collected>();
        fx.start(out);
        auto const signal = tone(c.frames, 1000.0, c.in);
        for (std::size_t at = 0; at < signal.size(); at += 480) {
            fx.feed(std::vector<float>(signal.begin() + at, signal.begin() + std::min(signal.size(), at + 480)));
            fx.pump();
        }
        auto finished = fx.stop();
        ASSERT_TRUE(finished) << c.in;
        EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped) << c.in;
        // Integer division rounds down: 24123 frames at 48000 Hz give 8041, 22222 at 44100 give
        // 8062, and 3001 at 8000 give 6002. Padding is not counted as real frames.
        EXPECT_EQ(out->real_frames(), c.frames * 16000 / c.in) << c.in;
        // The sink gets full chunks even at the end: 8041 frames are 50 chunks of 160 and one with
        // 41 real frames, padded to 160.
        for (auto length : out->lengths)
            EXPECT_EQ(length, 160u);
        EXPECT_NEAR(rms(out->samples, 200), 0.5 / std::sqrt(2.0), 0.01) << c.in;
        EXPECT_NEAR(frequency(out->samples, 16000, 200), 1000.0, 15.0) << c.in;
    }
}

TEST(Delivery, ConvertedAudioIsTheConverterOutputHoweverTheRingIsRead)
{
    // The converter fed the whole signal block by block, the last one padded, then its tail.
    constexpr std::uint32_t rate = 48000;
    auto const signal = tone(3 * rate + 777, 440.0, rate); // longer than the ring: reads wrap
    auto reference = std::move(Resampler::create(rate, 16000, 1)).value();
    auto const block = reference->block_frames();
    // 144777 input frames at a ratio of 3:1 give 48259 output frames.
    auto const wanted = signal.size() * 16000 / rate;
    std::vector<float> expected;
    std::vector<float> output(reference->max_output_frames());
    // The loop runs on past the end of the signal with blocks of zeros, until the frames the
    // converter still holds back have come out. The surplus is cut off afterwards.
    for (std::size_t at = 0; expected.size() < wanted; at += block) {
        std::vector<float> input(block, 0.0f);
        if (at < signal.size())
            std::copy(signal.begin() + at, signal.begin() + std::min(signal.size(), at + block), input.begin());
        auto const produced = reference->process(input.data(), output.data()).value();
        expected.insert(expected.end(), output.begin(), output.begin() + produced);
    }
    expected.resize(wanted);

    // Platform buffers of 480 frames read after each one, of uneven sizes read after each one,
    // and read only after every fifth, so that reads start and end anywhere in a block. One
    // recording after the other on the same delivery side: each begins with the converter's
    // history cleared.
    DeliveryFixture fx(rate, 16000, 160);
    fx.acknowledge_drains();
    // Pattern 0 pumps after each 480 frames, pattern 1 after each uneven buffer, pattern 2 after
    // every fifth buffer.
    for (int pattern = 0; pattern < 3; ++pattern) {
        auto out = std::make_shared<Collected>();
        fx.start(out);
        // Seeded anew for each pattern with a fixed value, so the uneven sizes, 1 to 1500 frames,
        // are the same in every run.
        std::uint32_t state = 7;
        for (std::size_t at = 0, buffers = 0; at < signal.size(); ++buffers) {
            state = state * 1664525u + 1013904223u;
            auto const length = std::min<std::size_t>(signal.size() - at, pattern == 1 ? 1 + state % 1500 : 480);
            fx.feed(std::vector<float>(signal.begin() + at, signal.begin() + at + length));
            at += length;
            // In pattern 2 the signal makes 302 buffers and the last pump follows the 300th. The
            // final 480 + 297 = 777 frames are still in the ring when the stop comes, which has to
            // deliver them.
            if (pattern != 2 || buffers % 5 == 4)
                fx.pump();
        }
        auto finished = fx.stop();
        ASSERT_TRUE(finished) << pattern;
        EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped) << pattern;
        // Exact equality, without tolerance: where a read begins or ends must not change a single
        // output value.
        EXPECT_TRUE(out->samples == expected) << pattern;
    }
}

TEST(Delivery, EqualRatesCutChunksFromTheRingAndPadTheLast)
{
    DeliveryFixture fx(16000, 16000, 160);
    fx.acknowledge_drains();
    auto out = std::make_shared<Collected>();
    fx.start(out);
    std::vector<float> samples(400);
    // Values count from 1, so no real sample can be mistaken for the zeros of the padding.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i + 1);
    fx.feed(samples);
    fx.pump();
    auto finished = fx.stop();
    ASSERT_TRUE(finished);
    // 400 frames make two full chunks and one with 80 real frames. The last chunk still holds 160
    // samples: index 79 is the last real one, 400, and index 80 the first zero.
    EXPECT_EQ(out->frames, (std::vector<std::size_t> { 160, 160, 80 }));
    EXPECT_EQ(out->samples, samples);
    EXPECT_EQ(out->last_chunk[79], 400.0f);
    EXPECT_EQ(out->last_chunk[80], 0.0f);
    EXPECT_EQ(out->last_chunk.size(), 160u);
}

// With nothing to stop, the delivery destroys the sender without an answer. The caller then learns
// at once that no reply will come, which the status tells apart from a timeout.
TEST(Delivery, StopWithoutRecordingClosesTheReply)
{
    DeliveryFixture fx(16000, 16000, 160);
    auto [tx, rx] = StopReply::make();
    fx.delivery->handle(DeliveryCommand { DeliveryCommand::Stop { std::move(tx) } });
    korvid::utils::ReceiveStatus status {};
    EXPECT_FALSE(rx.receive_for(std::chrono::milliseconds(10), &status));
    EXPECT_EQ(status, korvid::utils::ReceiveStatus::SenderDropped);
}

TEST(Delivery, SecondStartDropsTheFirstRecordingUnanswered)
{
    DeliveryFixture fx(16000, 16000, 160);
    fx.acknowledge_drains();
    auto first = std::make_shared<Collected>();
    auto second = std::make_shared<Collected>();
    fx.start(first);
    fx.start(second);
    // The replaced sink is destroyed while the second start is handled, before any audio arrives,
    // so the chunk fed later can go only to the second one.
    EXPECT_EQ(first->destroyed.load(), 1);
    fx.feed(std::vector<float>(160, 0.25f));
    fx.pump();
    auto finished = fx.stop();
    ASSERT_TRUE(finished);
    EXPECT_EQ(first->chunk_count(), 0u);
    EXPECT_EQ(second->real_frames(), 160u);
}

// No acknowledging thread runs here: a recording that has already failed is answered without the
// drain handshake, otherwise the outcome would be Stalled instead of DeviceLost.
TEST(Delivery, FailureEndsTheRecordingKeepingEarlierAudio)
{
    DeliveryFixture fx(16000, 16000, 160);
    auto out = std::make_shared<Collected>();
    fx.start(out);
    fx.feed(std::vector<float>(320, 0.25f));
    fx.pump();
    set_failure(*fx.engine, RecorderError(RecorderErrorKind::DeviceLost, "gone"));
    // This step lets the delivery notice the failure and end the recording. The 320 frames fed
    // next must not be added, and the outcome is kept until a stop asks for it.
    fx.delivery->step();
    fx.feed(std::vector<float>(320, 0.25f));
    fx.pump();
    auto finished = fx.stop();
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->outcome.kind, RecordingEnd::Kind::Failed);
    EXPECT_EQ(finished->outcome.error->kind(), RecorderErrorKind::DeviceLost);
    EXPECT_EQ(out->real_frames(), 320u);
}

// Without acknowledge_drains() nobody answers the drain request, so the wait runs out after the
// fixture's 200 ms and the stop reports the failure instead of hanging.
TEST(Delivery, SilentProducerFailsTheStopAsStalled)
{
    DeliveryFixture fx(16000, 16000, 160);
    auto out = std::make_shared<Collected>();
    fx.start(out);
    auto finished = fx.stop();
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->outcome.kind, RecordingEnd::Kind::Failed);
    EXPECT_EQ(finished->outcome.error->kind(), RecorderErrorKind::Stalled);
    EXPECT_EQ(finished->outcome.error->detail(), "the audio callback did not run for 0.2 s while stopping");
}

TEST(Delivery, RingOverrunsAreCountedIntoTheRecording)
{
    DeliveryFixture fx(16000, 16000, 160);
    fx.acknowledge_drains();
    auto out = std::make_shared<Collected>();
    fx.start(out);
    // One buffer of 32500 samples with no read in between: the ring takes 32000 and the other 500
    // are dropped. Losing frames is counted but does not make the recording fail.
    fx.feed(std::vector<float>(32000 + 500, 0.1f));
    fx.pump();
    auto finished = fx.stop();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->dropped_frames, 500u);
    EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped);
}

TEST(Delivery, SummaryAndSilenceReports)
{
    struct Case {
        char const* name;
        std::vector<float> input;
        bool sink_throws;
        std::string expected_line;
    };
    std::vector<float> loud_with_gap(16000 * 3 / 2, 0.25f);
    // 16000 zeros at 16000 Hz are the one second expected in the log. 100 loud frames before and
    // 7900 after keep the recording from being silent as a whole.
    std::fill(loud_with_gap.begin() + 100, loud_with_gap.begin() + 100 + 16000, 0.0f);
    std::vector<float> negative_zero(400, -0.0f);
    // 400 frames last 0.025 s, which the log shows as 0.0 s. A chunk whose sink throws is not
    // counted, so the failing case reports 0 frames although 320 were fed.
    Case const cases[] = {
        { "nothing captured", {}, false, "recording stopped after 0.0 s: no audio, 0 frames" },
        { "exact zeros", std::vector<float>(400, 0.0f), false, "the whole recording (0.0 s) was exact digital silence" },
        { "negative zeros count as silence", negative_zero, false, "the whole recording (0.0 s) was exact digital silence" },
        { "a second of zeros inside", loud_with_gap, false, "the recording contained 1.0 s of exact digital silence" },
        { "sink fails on its first chunk", std::vector<float>(320, 0.25f), true, "(SinkPanicked): no audio, 0 frames" },
    };
    // A stereo device's frames are averaged where they are tested for zero, and the delivery side
    // reads only what the producer noted might be zero.
    for (auto const& c : cases)
    for (std::uint16_t channels : { 1, 2 }) {
        // Made before the fixture and so destroyed after it: log lines are caught for the
        // fixture's whole life.
        LogCapture logs({ .debug_mode = true });
        DeliveryFixture fx(16000, 16000, 160, channels);
        fx.acknowledge_drains();
        auto out = std::make_shared<Collected>();
        // Throwing an int, neither an exception object nor a string, leads to the fixed panic
        // message checked below.
        fx.delivery->handle(DeliveryCommand { DeliveryCommand::Start { std::nullopt,
            std::make_unique<CollectingSink>(out, [throws = c.sink_throws] {
                if (throws)
                    throw 7;
            }),
            fx.engine->now() } });
        for (std::size_t at = 0; at < c.input.size(); at += 480) {
            std::vector<float> buffer;
            // Repeats the sample once per channel, so the average of a frame equals the mono input
            // and the same log line is expected for one and two channels.
            for (auto i = at; i < std::min(c.input.size(), at + 480); ++i)
                buffer.insert(buffer.end(), channels, c.input[i]);
            fx.feed(buffer);
            fx.pump();
        }
        auto finished = fx.stop();
        ASSERT_TRUE(finished) << c.name << ", " << channels << " channels";
        if (c.sink_throws) {
            EXPECT_EQ(finished->outcome.panic_message, "non-string panic payload") << c.name;
        }
        EXPECT_TRUE(logs.contains_text(c.expected_line)) << c.name << ", " << channels << " channels";
    }
}

TEST(Delivery, SilenceRunsMatchAFrameByFrameCount)
{
    // The frame-by-frame definition: a frame is silent when every sample equals zero.
    auto reference = [](std::vector<float> const& samples, std::size_t channels) {
        // A silent run is compared with the longest only when a sounding frame ends it. A run
        // still open at the end therefore stays in zero_run, and the scan under test has to leave
        // it there too.
        SilenceRuns runs;
        for (std::size_t f = 0; f + channels <= samples.size(); f += channels) {
            bool silent = std::all_of(samples.begin() + f, samples.begin() + f + channels, [](float s) { return s == 0.0f; });
            if (silent) {
                runs.zero_run += 1;
            } else {
                runs.longest_zero_run = std::max(runs.longest_zero_run, runs.zero_run);
                runs.zero_run = 0;
                runs.heard_nonzero = true;
            }
        }
        return runs;
    };
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (std::size_t channels : { 1, 2, 3, 4 }) {
        for (unsigned zero_percent : { 0u, 2u, 50u, 98u, 100u }) {
            std::vector<float> samples(997 * channels);
            for (auto& s : samples) {
                auto const r = next() % 100;
                // Both signs of zero count as silent, and NaN counts as sounding because it equals
                // nothing. With zero_percent at 50, r = 7 gives -0.0, r = 51 gives NaN and r = 52
                // gives 0.25.
                s = r < zero_percent ? (r % 2 ? -0.0f : 0.0f) : (r % 3 ? 0.25f : std::nanf(""));
            }
            // Long silent and sounding stretches, as real audio has them.
            std::fill(samples.begin() + 100 * channels, samples.begin() + 300 * channels, 0.0f);
            std::fill(samples.begin() + 500 * channels, samples.begin() + 700 * channels, 0.5f);
            // Reads of a few frames up to a few hundred, so that runs of sounding groups are
            // passed over whole and cut anywhere.
            SilenceRuns scanned;
            for (std::size_t at = 0; at < samples.size();) {
                auto const most = next() % 4 == 0 ? 400 : 90;
                // A read covers whole frames, as both the sample count and the read length are
                // multiples of the channel count. State carries over between scans, so a silent
                // run may span several reads.
                auto const length = std::min<std::size_t>(samples.size() - at, (1 + next() % most) * channels);
                scanned.scan(samples.data() + at, length, channels);
                at += length;
            }
            auto const expected = reference(samples, channels);
            auto const shown = ::testing::PrintToString(std::make_pair(channels, zero_percent));
            EXPECT_EQ(scanned.zero_run, expected.zero_run) << shown;
            EXPECT_EQ(scanned.longest_zero_run, expected.longest_zero_run) << shown;
            EXPECT_EQ(scanned.heard_nonzero, expected.heard_nonzero) << shown;
        }
    }
}

// While no recording runs the stream's audio is kept a while: a start that names an earlier
// moment begins with the audio read since then, and never with audio from before the last
// recording ended.
TEST(Delivery, AStartReachesBackToTheMomentItWasAskedFor)
{
    struct Case {
        char const* name;
        bool reach_back;
        bool recording_between;
        std::vector<float> expected; // first samples of the recording: 1 = before, 2 = since the moment, 3 = after the start
    };
    std::vector<float> const before(800, 1.0f), since(800, 2.0f), after(800, 3.0f);
    auto join = [](std::initializer_list<std::vector<float> const*> parts) {
        std::vector<float> all;
        for (auto const* part : parts)
            all.insert(all.end(), part->begin(), part->end());
        return all;
    };
    // In the last case the audio since the moment already went to the recording in between, so the
    // later start must not deliver it again.
    Case const cases[] = {
        { "from the moment asked for", true, false, join({ &since, &after }) },
        { "no reach back: from the start", false, false, after },
        { "a recording ended after the moment", true, true, join({ &after }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryFixture fx(16000, 16000, 160);
        fx.acknowledge_drains();
        fx.feed(before);
        fx.pump();
        // Kept audio is chosen by when it was read. The pauses on both sides of the asked moment
        // put the first buffer clearly before it and the second clearly after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto const asked = fx.engine->now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (c.recording_between) {
            fx.start(std::make_shared<Collected>());
            fx.feed(since);
            fx.pump();
            ASSERT_TRUE(fx.stop());
        } else {
            fx.feed(since);
            fx.pump();
        }
        auto out = std::make_shared<Collected>();
        auto const sent = fx.engine->now();
        // The reach back is a duration counted from the time of sending, not a point in time; zero
        // means no audio from before the start.
        fx.delivery->handle(DeliveryCommand { DeliveryCommand::Start { std::nullopt, std::make_unique<CollectingSink>(out), sent,
            c.reach_back ? sent - asked : Duration::zero() } });
        fx.feed(after);
        fx.pump();
        ASSERT_TRUE(fx.stop());
        std::lock_guard lock(out->mutex);
        EXPECT_EQ(out->samples, c.expected);
    }
}
