/*
 * Tests the path from raw device samples to the reading end of the ring: conversion to float,
 * channel selection, writing of whole frames, and reading in up to two runs. Producer and consumer
 * are driven by turns on one thread, so every fill level and wrap position is exact. The engine
 * shared with the producer holds the counters and the drain flags that the tests read and set.
 * Reading does not free slots; that takes a commit.
 */
#include "vesko-recorder/capture/engine.hpp"
#include "vesko-recorder/capture/transport.hpp"

#include "fake_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

using namespace vesko::recorder;

TEST(SampleConversion, EveryFormat)
{
    struct Case {
        SampleFormat format;
        std::uint64_t raw;
        float expected;
    };
    // Signed values are divided by half the range, and unsigned ones have half the range
    // subtracted first: U8 255 gives 127/128, or 0.9921875. The top U32 and U64 values give
    // exactly 1.0, because a float has too few digits for the last step below it. I24 sits
    // sign-extended in a 32-bit word, hence 0xff800000 for -8388608.
    Case const cases[] = {
        { SampleFormat::U8, 128, 0.0f },
        { SampleFormat::U8, 0, -1.0f },
        { SampleFormat::U8, 255, 0.9921875f },
        { SampleFormat::I8, 0x80, -1.0f },
        { SampleFormat::I8, 0x7f, 1.0f - 0x1p-7f },
        { SampleFormat::U16, 0, -1.0f },
        { SampleFormat::U16, 32768, 0.0f },
        { SampleFormat::I16, 0x8000, -1.0f },
        { SampleFormat::I16, 0x7fff, 1.0f - 0x1p-15f },
        { SampleFormat::U24, 0, -1.0f },
        { SampleFormat::U24, 0xffffff, 1.0f - 0x1p-23f },
        { SampleFormat::I24, 0xff800000u, -1.0f },
        { SampleFormat::I24, 0x7fffff, 1.0f - 0x1p-23f },
        { SampleFormat::U32, 0, -1.0f },
        { SampleFormat::U32, 0xffffffffu, 1.0f },
        { SampleFormat::I32, 0x80000000u, -1.0f },
        { SampleFormat::I32, 0x40000000, 0.5f },
        { SampleFormat::U64, 0, -1.0f },
        { SampleFormat::U64, 0xffffffffffffffffull, 1.0f },
        { SampleFormat::I64, 0x8000000000000000ull, -1.0f },
        { SampleFormat::I64, 0xc000000000000000ull, -0.5f },
    };
    for (auto const& c : cases) {
        // One 64-bit word serves every width, because on a little-endian machine its low bytes
        // come first in memory.
        std::uint64_t storage = c.raw;
        EXPECT_EQ(convert_sample(c.format, &storage, 0), c.expected)
            << sample_format_name(c.format) << " raw " << std::hex << c.raw;
    }
    // Float input passes through unclamped, even above 1.
    float const f = 1.5f;
    EXPECT_EQ(convert_sample(SampleFormat::F32, &f, 0), 1.5f);
    double const d = 0.1;
    EXPECT_EQ(convert_sample(SampleFormat::F64, &d, 0), 0.1f);
}

namespace {

// Joins both ends of a ring with an engine, without threads or a device.
struct ProducerFixture {
    std::shared_ptr<Engine> engine;
    RingConsumer consumer;
    CaptureProducer producer;

    ProducerFixture(std::uint64_t capacity, std::uint16_t channels, ChannelSelection selection)
    {
        auto [tx, rx] = DeviceCommands::make();
        engine = std::make_shared<Engine>(tx, default_clock());
        auto ring = create_ring(capacity);
        // Needs the ring with both ends in place, so it comes before they are moved out.
        pretouch_ring(ring);
        consumer = std::move(ring.consumer);
        producer = CaptureProducer { selection, std::move(ring.producer), engine, channels };
    }

    // Acts as one audio callback: the producer has finished with the buffer when this returns.
    void feed(std::vector<float> const& samples)
    {
        produce(producer, CapturedSamples { SampleFormat::F32, samples.data(), samples.size() });
    }

    std::vector<float> read_all()
    {
        auto const n = consumer.slots();
        std::vector<float> out;
        if (n == 0)
            return out;
        // Data that passes the end of the ring comes back as two runs, the older first.
        auto runs = consumer.read_chunk(n);
        out.insert(out.end(), runs->first, runs->first + runs->first_len);
        out.insert(out.end(), runs->second, runs->second + runs->second_len);
        // Frees the slots; without it the next read would return the same samples.
        consumer.commit(n);
        return out;
    }
};

}

// Seven samples in stereo are three frames and a leftover, which is discarded without counting as
// a dropped frame.
TEST(RingTransport, WholeFramesOnly)
{
    ProducerFixture fx(64, 2, ChannelSelection::all());
    fx.feed({ 1, 2, 3, 4, 5, 6, 7 });
    EXPECT_EQ(fx.read_all(), (std::vector<float> { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(fx.engine->dropped_frames.load(), 0u);
    EXPECT_EQ(fx.engine->audio_callbacks.load(), 1u);
    // Less than one frame. It is not joined to the leftover 7, and neither this buffer nor the
    // empty one counts as a callback.
    fx.feed({ 9 });
    fx.feed({});
    EXPECT_EQ(fx.read_all().size(), 0u);
    EXPECT_EQ(fx.engine->audio_callbacks.load(), 1u);
}

// Drops are counted in frames, and it is the newest audio that is lost: what is already in the
// ring is not overwritten.
TEST(RingTransport, DropsWhatDoesNotFit)
{
    // 10 free slots, 4 channels: two frames fit, three are dropped.
    ProducerFixture fx(10, 4, ChannelSelection::all());
    std::vector<float> buffer(20);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<float>(i);
    fx.feed(buffer);
    EXPECT_EQ(fx.engine->dropped_frames.load(), 3u);
    EXPECT_EQ(fx.read_all(), (std::vector<float>(buffer.begin(), buffer.begin() + 8)));

    ProducerFixture full(4, 1, ChannelSelection::all());
    full.feed({ 1, 2, 3, 4 });
    full.feed({ 5, 6 });
    EXPECT_EQ(full.engine->dropped_frames.load(), 2u);
    EXPECT_EQ(full.read_all(), (std::vector<float> { 1, 2, 3, 4 }));
}

// Six writes and a read leave the position at slot 6 of 8, so five more samples split into two
// before the end and three from the start.
TEST(RingTransport, WrapsInTwoRunsInOrder)
{
    ProducerFixture fx(8, 1, ChannelSelection::all());
    fx.feed({ 1, 2, 3, 4, 5, 6 });
    fx.read_all();
    fx.feed({ 7, 8, 9, 10, 11 });
    auto runs = fx.consumer.read_chunk(5);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->first_len, 2u);
    EXPECT_EQ(runs->second_len, 3u);
    // Committing nothing keeps all five samples readable, as the next line shows.
    fx.consumer.commit(0);
    EXPECT_EQ(fx.read_all(), (std::vector<float> { 7, 8, 9, 10, 11 }));
    auto too_many = fx.consumer.read_chunk(1);
    ASSERT_FALSE(too_many);
    // The number is how many samples were available, here none.
    EXPECT_EQ(too_many.error().to_string(), "TooFewSlots(0)");
}

// Averaging gives (0.5 - 0.5) / 2 = 0 and (1 + 0) / 2 = 0.5, one sample for each frame. Keeping
// all channels leaves them interleaved.
TEST(RingTransport, ChannelSelection)
{
    struct Case {
        char const* name;
        ChannelSelection selection;
        std::vector<float> expected;
    };
    Case const cases[] = {
        { "average", ChannelSelection::average(), { 0.0f, 0.5f } },
        { "second channel", ChannelSelection::channel(1), { -0.5f, 0.0f } },
        { "all", ChannelSelection::all(), { 0.5f, -0.5f, 1.0f, 0.0f } },
    };
    for (auto const& c : cases) {
        ProducerFixture fx(16, 2, c.selection);
        fx.feed({ 0.5f, -0.5f, 1.0f, 0.0f });
        EXPECT_EQ(fx.read_all(), c.expected) << c.name;
    }
}

TEST(RingTransport, AverageIsTheChannelOrderSumOverTheCount)
{
    // Odd frame counts and a ring that wraps, with values whose sums round, overflow, underflow
    // or keep their sign; every result must equal the plain sum from -0.0 divided by the count.
    std::vector<float> const values { 0.1f, -0.3f, 3.4e38f, 3.4e38f, -0.0f, 0.0f, 1e-45f, 1e-45f, std::nanf(""),
        -std::numeric_limits<float>::infinity(), 0.7f, 1.0f / 3.0f };
    for (std::uint16_t channels : { 1, 2, 3 }) {
        // With one channel the second round passes the end at slot 37, and with two the third
        // passes slot 74.
        ProducerFixture fx(37 * channels, channels, ChannelSelection::average());
        std::vector<float> buffer(29 * channels);
        // 7 and 12 share no factor, so the index reaches all twelve values; the factor of 1 to 5
        // pushes the largest ones over the float range.
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = values[(i * 7) % values.size()] * static_cast<float>(1 + i % 5);
        std::vector<float> expected;
        for (std::size_t f = 0; f < 29; ++f) {
            // Starting from -0.0 keeps the sign of a frame that holds only -0.0; starting from 0.0
            // would turn it into 0.0.
            float sum = -0.0f;
            for (std::size_t c = 0; c < channels; ++c)
                sum = sum + buffer[f * channels + c];
            expected.push_back(sum / static_cast<float>(channels));
        }
        for (int round = 0; round < 3; ++round) {
            fx.feed(buffer);
            auto const got = fx.read_all();
            ASSERT_EQ(got.size(), expected.size());
            // Compared as bits, because NaN is not equal to itself and -0.0 equals 0.0 as floats.
            for (std::size_t f = 0; f < got.size(); ++f)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[f]), std::bit_cast<std::uint32_t>(expected[f]))
                    << channels << " channels, frame " << f;
        }
    }
}

// The reading end learns where the producer wrote samples that may be zero, and the silence scan
// reads only there: every zero read must lie in a stretch, however writes and reads are cut, the
// ring wraps or the producer's log of them runs full.
TEST(RingTransport, EveryZeroReadLiesInAZeroStretch)
{
    struct Case {
        char const* name;
        std::uint16_t channels;
        ChannelSelection selection;
        std::size_t backlog; // buffers written before the reads begin
    };
    Case const cases[] = {
        { "stereo averaged", 2, ChannelSelection::average(), 0 },
        { "mono", 1, ChannelSelection::average(), 0 },
        { "three channels averaged", 3, ChannelSelection::average(), 0 },
        { "stereo kept", 2, ChannelSelection::all(), 0 },
        { "a backlog longer than the log", 2, ChannelSelection::average(), 200 },
    };
    // A fixed seed makes every run use the same buffers and cuts; the unsigned arithmetic simply
    // wraps.
    std::uint32_t state = 2024;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (auto const& c : cases) {
        // Slots for one frame in the ring: one after averaging, otherwise one for each channel.
        std::uint64_t const width = c.selection == ChannelSelection::all() ? c.channels : 1;
        // The backlog case writes 200 buffers averaging about 350 frames before it reads, roughly
        // 70000 frames, so it gets eight times the room.
        ProducerFixture fx(width * 9973 * (c.backlog ? 8 : 1), c.channels, c.selection);
        std::uint64_t zeros_read = 0, read = 0, in_stretches = 0;
        auto read_some = [&] {
            auto const readable = fx.consumer.slots();
            // Between 1 and 1500 frames, always whole ones, and no more than is there.
            auto const n = std::min(readable, (1 + next() % 1500) * width);
            if (n == 0)
                return;
            // Asked before the commit, for exactly the samples about to be read; the offsets count
            // from the start of this read.
            auto const zeros = fx.consumer.zero_stretches(n, width);
            auto runs = fx.consumer.read_chunk(n);
            ASSERT_TRUE(runs);
            std::uint64_t previous_end = 0;
            for (auto const& stretch : zeros.view()) {
                // Stretches are in order, not empty, do not overlap and stay within the read.
                EXPECT_TRUE(previous_end <= stretch.from && stretch.from < stretch.to && stretch.to <= n) << c.name;
                EXPECT_EQ(stretch.from % width, 0u) << c.name;
                EXPECT_EQ(stretch.to % width, 0u) << c.name;
                previous_end = stretch.to;
                in_stretches += stretch.to - stretch.from;
            }
            for (std::uint64_t i = 0; i < n; ++i) {
                auto const sample = i < runs->first_len ? runs->first[i] : runs->second[i - runs->first_len];
                // This comparison treats -0.0 as zero too.
                if (sample != 0.0f)
                    continue;
                ++zeros_read;
                auto const view = zeros.view();
                EXPECT_TRUE(std::any_of(view.begin(), view.end(), [&](auto const& s) { return s.from <= i && i < s.to; }))
                    << c.name << ": zero at " << i << " of " << n;
            }
            fx.consumer.commit(n);
            read += n;
        };
        for (std::size_t round = 0; round < 400; ++round) {
            // Mostly sound; a zero frame now and then, both channels silent or cancelling.
            std::vector<float> buffer((1 + next() % 700) * c.channels);
            for (std::size_t f = 0; f < buffer.size(); f += c.channels) {
                // One draw for each frame, so its channels fall silent together: about 3 frames in
                // 1000, plus 1 in 1000 where stereo cancels.
                auto const r = next() % 1000;
                for (std::size_t ch = 0; ch < c.channels; ++ch)
                    buffer[f + ch] = r < 3 ? 0.0f : 0.25f;
                // 0.5 and -0.5 average to zero although neither channel is zero, so testing the
                // input samples alone would miss it.
                if (r == 3 && c.channels == 2)
                    buffer[f + 1] = -(buffer[f] = 0.5f);
            }
            fx.feed(buffer);
            if (round >= c.backlog)
                read_some();
        }
        while (fx.consumer.slots() > 0)
            read_some();
        // Guards against a run that passes because no zero was ever read.
        EXPECT_GT(zeros_read, 0u) << c.name;
        // Where the producer tests for zero as it averages, only the stretch of each buffer from
        // its first zero to its last is read again: here about a quarter.
        if (c.selection == ChannelSelection::average() && c.channels == 2 && c.backlog == 0) {
            EXPECT_LT(in_stretches, read / 2) << c.name;
        }
    }
}

// The first buffer after the request is still written, and only then is the drain acknowledged.
// Later buffers count as callbacks but are neither written nor counted as dropped, so the reader
// knows that nothing more will come.
TEST(RingTransport, AcknowledgedDrainStopsWriting)
{
    ProducerFixture fx(64, 1, ChannelSelection::all());
    fx.engine->drain_requested = true;
    fx.feed({ 1, 2 });
    EXPECT_TRUE(fx.engine->drain_acknowledged.load());
    fx.feed({ 3, 4 });
    EXPECT_EQ(fx.read_all(), (std::vector<float> { 1, 2 }));
    EXPECT_EQ(fx.engine->audio_callbacks.load(), 2u);
    EXPECT_EQ(fx.engine->dropped_frames.load(), 0u);
    // Both flags have to be cleared before writing resumes.
    fx.engine->drain_requested = false;
    fx.engine->drain_acknowledged = false;
    fx.feed({ 5 });
    EXPECT_EQ(fx.read_all(), (std::vector<float> { 5 }));
}

// The ring must outlive whichever end is released first and be freed with the second. Counts are
// compared with a starting value, in case other rings are alive.
TEST(RingTransport, FreedOnceWhicheverEndGoesLast)
{
    auto const before = live_ring_count();
    for (bool reader_first : { true, false }) {
        auto ends = create_ring(32);
        pretouch_ring(ends);
        // Pretouching must leave the ring looking empty, with all 32 slots free to write.
        EXPECT_EQ(ends.consumer.slots(), 0u);
        EXPECT_EQ(ends.producer.slots(), 32u);
        if (reader_first)
            ends.consumer.release();
        else
            ends.producer.release();
        EXPECT_EQ(live_ring_count(), before + 1);
        // One of these two ends was already released above, so a repeated release must do nothing.
        ends.producer.release();
        ends.consumer.release();
        EXPECT_EQ(live_ring_count(), before);
    }
}

// The adapter passes on the caller's pointer without copying or shifting 24-bit words, and
// forwards even an empty buffer. A buffer of another format throws and is not forwarded.
TEST(StreamAdapters, TagWithoutShiftingAndForwardEveryBuffer)
{
    std::vector<CapturedSamples> seen;
    DataAdapter<SampleFormat::I24> adapter([&](CapturedSamples const& s) { seen.push_back(s); });
    std::int32_t const words[3] = { 8388607, -8388608, 5 };
    adapter(SampleFormat::I24, words, 3, StreamTimestamps { 99 });
    adapter(SampleFormat::I24, words, 0, StreamTimestamps {});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].format, SampleFormat::I24);
    EXPECT_EQ(seen[0].data, words);
    EXPECT_EQ(seen[0].samples, 3u);
    EXPECT_EQ(seen[1].samples, 0u);
    // The second word is -8388608, the lowest 24-bit value, which gives -1 only if the word was
    // not shifted.
    EXPECT_EQ(convert_sample(SampleFormat::I24, words, 1), -1.0f);
    EXPECT_THROW(adapter(SampleFormat::I32, words, 3, {}), FormatMismatch);
    EXPECT_EQ(seen.size(), 2u);

    std::vector<BackendError> errors;
    ErrorAdapter on_error([&](BackendError e) { errors.push_back(std::move(e)); });
    on_error(LayerError { LayerErrorCategory::DeviceNotAvailable, "gone" });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, BackendErrorKind::Unavailable);
}
