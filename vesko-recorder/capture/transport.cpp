#include "vesko-recorder/capture/transport.hpp"

#include "vesko-recorder/capture/engine.hpp"
#include "vesko-recorder/capture/float4.hpp"
#include "vesko-recorder/capture/frames.hpp"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <new>

namespace vesko::recorder {

struct AudioRing {
    alignas(128) std::atomic<std::uint64_t> head { 0 };
    alignas(128) std::atomic<std::uint64_t> tail { 0 };
    alignas(128) float* storage { nullptr };
    std::uint64_t capacity { 0 };
    std::atomic<std::uint8_t> released { 0 };
    // Where the producer wrote samples that may be zero, as sample numbers counted from the
    // ring's start: entries [zero_log_head, zero_log_tail), in order. The producer writes an
    // entry before it publishes the samples, so a reader finds the entries of all it reads.
    // When the log is full, the producer notes instead that everything before
    // `unlogged_zeros_until` may be zero.
    static constexpr std::uint64_t kZeroLogSize = 64;
    struct ZeroEntry {
        std::uint64_t first, end;
    };
    std::array<ZeroEntry, kZeroLogSize> zero_log {};
    alignas(128) std::atomic<std::uint64_t> zero_log_tail { 0 };
    std::atomic<std::uint64_t> unlogged_zeros_until { 0 };
    alignas(128) std::atomic<std::uint64_t> zero_log_head { 0 };
};

namespace {

std::atomic<std::int64_t> g_live_rings { 0 };

constexpr std::uint8_t kReleasedBit = 0x80;

std::uint64_t slot(AudioRing const& ring, std::uint64_t p) { return p < ring.capacity ? p : p - ring.capacity; }

std::uint64_t distance(AudioRing const& ring, std::uint64_t a, std::uint64_t b)
{
    return a <= b ? b - a : 2 * ring.capacity - a + b;
}

std::uint64_t advance(AudioRing const& ring, std::uint64_t p, std::uint64_t n)
{
    return p < 2 * ring.capacity - n ? p + n : p + n - 2 * ring.capacity;
}

RingRuns runs_at(AudioRing& ring, std::uint64_t position, std::uint64_t n)
{
    auto const start = slot(ring, position);
    auto const first = std::min<std::uint64_t>(n, ring.capacity - start);
    RingRuns runs;
    runs.first = ring.storage + start;
    runs.first_len = first;
    if (first < n) {
        runs.second = ring.storage;
        runs.second_len = n - first;
    }
    return runs;
}

// The end that finds the other already gone frees the ring.
void release_end(AudioRing*& ring)
{
    if (!ring)
        return;
    auto const before = ring->released.fetch_or(kReleasedBit, std::memory_order_acq_rel);
    if (before & kReleasedBit) {
        std::free(ring->storage);
        ring->~AudioRing();
        ::operator delete(ring, std::align_val_t(128));
        g_live_rings.fetch_sub(1);
    }
    ring = nullptr;
}

[[noreturn]] void invariant_failed(char const* message, TooFewSlots const& detail)
{
    fmt::print(stderr, "vesko-recorder: {} ({})\n", message, detail.to_string());
    std::abort();
}

}

std::string TooFewSlots::to_string() const { return fmt::format("TooFewSlots({})", available); }

std::int64_t live_ring_count() { return g_live_rings.load(); }

RingEnds create_ring(std::uint64_t capacity)
{
    void* memory = ::operator new(sizeof(AudioRing), std::align_val_t(128));
    auto* ring = new (memory) AudioRing;
    ring->capacity = capacity;
    // Not cleared: no slot is read before it is written, and pretouch_ring writes every one.
    // calloc clears memory the allocator hands out again, and the ring was then written twice.
    ring->storage = static_cast<float*>(std::malloc((capacity ? capacity : 1) * sizeof(float)));
    if (!ring->storage)
        throw std::bad_alloc();
    g_live_rings.fetch_add(1);
    return { RingProducer(ring), RingConsumer(ring) };
}

void pretouch_ring(RingEnds& ends)
{
    auto const capacity = ends.producer.capacity();
    if (ends.producer.slots() != capacity)
        invariant_failed("new audio ring has its full capacity available", { ends.producer.slots() });
    auto chunk = ends.producer.write_chunk(capacity);
    if (!chunk)
        invariant_failed("new audio ring has its full capacity available", chunk.error());
    std::fill_n(chunk->first, chunk->first_len, 0.0f);
    std::fill_n(chunk->second, chunk->second_len, 0.0f);
    ends.producer.commit(capacity);
    auto readable = ends.consumer.read_chunk(capacity);
    if (!readable)
        invariant_failed("pre-filled audio ring is readable", readable.error());
    ends.consumer.commit(capacity);
}

RingProducer::RingProducer(RingProducer&& other) noexcept
    : m_ring(std::exchange(other.m_ring, nullptr))
    , m_cached_head(other.m_cached_head)
    , m_tail(other.m_tail)
    , m_written(other.m_written)
    , m_log_tail(other.m_log_tail)
{
}

RingProducer& RingProducer::operator=(RingProducer&& other) noexcept
{
    release();
    m_ring = std::exchange(other.m_ring, nullptr);
    m_cached_head = other.m_cached_head;
    m_tail = other.m_tail;
    m_written = other.m_written;
    m_log_tail = other.m_log_tail;
    return *this;
}

std::uint64_t RingProducer::capacity() const { return m_ring->capacity; }

std::uint64_t RingProducer::slots()
{
    m_cached_head = m_ring->head.load(std::memory_order_acquire);
    return m_ring->capacity - distance(*m_ring, m_cached_head, m_tail);
}

Expected<RingRuns, TooFewSlots> RingProducer::write_chunk(std::uint64_t n)
{
    auto available = m_ring->capacity - distance(*m_ring, m_cached_head, m_tail);
    if (available < n)
        available = slots();
    if (available < n)
        return unexpected(TooFewSlots { available });
    return runs_at(*m_ring, m_tail, n);
}

void RingProducer::commit(std::uint64_t n, ZeroSpan zeros)
{
    auto& ring = *m_ring;
    if (!zeros.empty()) {
        auto const first = m_written + zeros.first;
        auto const end = m_written + std::min(zeros.last + 1, n);
        if (m_log_tail - ring.zero_log_head.load(std::memory_order_acquire) < AudioRing::kZeroLogSize) {
            ring.zero_log[m_log_tail % AudioRing::kZeroLogSize] = { first, end };
            ring.zero_log_tail.store(++m_log_tail, std::memory_order_release);
        } else {
            ring.unlogged_zeros_until.store(end, std::memory_order_relaxed);
        }
    }
    m_written += n;
    m_tail = advance(*m_ring, m_tail, n);
    m_ring->tail.store(m_tail, std::memory_order_release);
}

void RingProducer::release() { release_end(m_ring); }

RingConsumer::RingConsumer(RingConsumer&& other) noexcept
    : m_ring(std::exchange(other.m_ring, nullptr))
    , m_head(other.m_head)
    , m_cached_tail(other.m_cached_tail)
    , m_read(other.m_read)
    , m_log_head(other.m_log_head)
{
}

RingConsumer& RingConsumer::operator=(RingConsumer&& other) noexcept
{
    release();
    m_ring = std::exchange(other.m_ring, nullptr);
    m_head = other.m_head;
    m_cached_tail = other.m_cached_tail;
    m_read = other.m_read;
    m_log_head = other.m_log_head;
    return *this;
}

std::uint64_t RingConsumer::capacity() const { return m_ring->capacity; }

std::uint64_t RingConsumer::slots()
{
    m_cached_tail = m_ring->tail.load(std::memory_order_acquire);
    return distance(*m_ring, m_head, m_cached_tail);
}

Expected<RingRuns, TooFewSlots> RingConsumer::read_chunk(std::uint64_t n)
{
    auto available = distance(*m_ring, m_head, m_cached_tail);
    if (available < n)
        available = slots();
    if (available < n)
        return unexpected(TooFewSlots { available });
    return runs_at(*m_ring, m_head, n);
}

void RingConsumer::commit(std::uint64_t n)
{
    auto& ring = *m_ring;
    m_read += n;
    // The entries wholly read are done with; the producer then has room for new ones.
    auto const log_tail = ring.zero_log_tail.load(std::memory_order_acquire);
    auto const log_head = m_log_head;
    while (m_log_head < log_tail && ring.zero_log[m_log_head % AudioRing::kZeroLogSize].end <= m_read)
        ++m_log_head;
    if (m_log_head != log_head)
        ring.zero_log_head.store(m_log_head, std::memory_order_release);
    m_head = advance(ring, m_head, n);
    ring.head.store(m_head, std::memory_order_release);
}

ZeroStretches RingConsumer::zero_stretches(std::uint64_t n, std::uint64_t channels) const
{
    auto const& ring = *m_ring;
    ZeroStretches zeros;
    std::uint64_t covered = 0; // offsets before this are in a stretch or passed
    // A sample number's stretch in whole frames: the read begins on a frame.
    auto add = [&](std::uint64_t first, std::uint64_t end) {
        auto from = std::max(first, m_read + covered) - m_read;
        if (end <= m_read + from)
            return;
        from = whole_frame_samples(from, channels);
        auto const to = std::min(n, whole_frame_samples(end - m_read + channels - 1, channels));
        if (from >= to)
            return;
        if (zeros.count > 0 && zeros.stretches[zeros.count - 1].to >= from)
            zeros.stretches[zeros.count - 1].to = to;
        else if (zeros.count < ZeroStretches::kMost)
            zeros.stretches[zeros.count++] = { from, to };
        else
            zeros.stretches[zeros.count - 1].to = n; // past the most kept: the rest is scanned whole
        covered = zeros.stretches[zeros.count - 1].to;
    };
    if (auto const unlogged = ring.unlogged_zeros_until.load(std::memory_order_relaxed); unlogged > m_read)
        add(m_read, unlogged);
    auto const log_tail = ring.zero_log_tail.load(std::memory_order_acquire);
    for (auto i = m_log_head; i < log_tail && covered < n; ++i) {
        auto const& entry = ring.zero_log[i % AudioRing::kZeroLogSize];
        if (entry.first >= m_read + n)
            break;
        add(entry.first, entry.end);
    }
    return zeros;
}

void RingConsumer::release() { release_end(m_ring); }

namespace {

template<typename T>
T load(void const* data, std::size_t index)
{
    return static_cast<T const*>(data)[index];
}

// Integers are first converted to float, then scaled by a power of two.
inline float convert(SampleFormat format, void const* data, std::size_t i)
{
    switch (format) {
    case SampleFormat::U8:
        return static_cast<float>(static_cast<std::int8_t>(load<std::uint8_t>(data, i) - 128u)) * 0x1p-7f;
    case SampleFormat::I8:
        return static_cast<float>(load<std::int8_t>(data, i)) * 0x1p-7f;
    case SampleFormat::U16:
        return static_cast<float>(static_cast<std::int32_t>(load<std::uint16_t>(data, i)) - 32768) * 0x1p-15f;
    case SampleFormat::I16:
        return static_cast<float>(load<std::int16_t>(data, i)) * 0x1p-15f;
    case SampleFormat::U24:
        return static_cast<float>(static_cast<std::int32_t>(load<std::uint32_t>(data, i)) - 0x800000) * 0x1p-23f;
    case SampleFormat::I24:
        return static_cast<float>(load<std::int32_t>(data, i)) * 0x1p-23f;
    case SampleFormat::U32:
        return static_cast<float>(static_cast<std::int32_t>(load<std::uint32_t>(data, i) - 0x80000000u)) * 0x1p-31f;
    case SampleFormat::I32:
        return static_cast<float>(load<std::int32_t>(data, i)) * 0x1p-31f;
    case SampleFormat::U64:
        return static_cast<float>(static_cast<std::int64_t>(load<std::uint64_t>(data, i) - 0x8000000000000000ull)) * 0x1p-63f;
    case SampleFormat::I64:
        return static_cast<float>(load<std::int64_t>(data, i)) * 0x1p-63f;
    case SampleFormat::F32:
        return load<float>(data, i);
    case SampleFormat::F64:
        return static_cast<float>(load<double>(data, i));
    }
    return 0.0f;
}

// Stereo float, the common capture, several frames at a time with the arithmetic of average()
// below in each lane; returns the frames done and adds the zero means to `zeros`. The compiler
// does not vectorise the interleaved loads by itself. A mean is tested for zero while it is at
// hand, so that the delivery side need not read the audio again to find silence.
#if VESKO_HAS_AVX2_BUILDS
// Eight frames, loaded as they lie: one shuffle within each half of the two picks the left and
// one the right channels of frames 0, 1, 4, 5 | 2, 3, 6, 7, and the means are put in frame order
// by pairs. Two shuffles and one permute where joining halves first took four shuffles.
VESKO_TARGET_AVX2 std::size_t average_stereo_floats_avx2(float const* in, float* out, std::size_t frames, ZeroSpan& zeros)
{
    Float8 const negative_zero = { -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f };
    std::size_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        auto const* at = in + 2 * f;
        auto const a = load8(at);
        auto const b = load8(at + 8);
        Float8 const means = (negative_zero + even_lanes_by_halves(a, b) + odd_lanes_by_halves(a, b)) / 2.0f;
        Float8 const ordered = __builtin_shufflevector(means, means, 0, 1, 4, 5, 2, 3, 6, 7);
        store8(out + f, ordered);
        // One mask instruction for all eight lanes, where the halves of lane_bits() would take
        // a shuffle more.
        if (auto const bits = static_cast<unsigned>(__builtin_ia32_movmskps256((Float8)(ordered == Float8 {}))); bits != 0)
            zeros.add_lanes(f, bits);
    }
    return f;
}
#endif

std::size_t average_stereo_floats(float const* in, float* out, std::size_t frames, ZeroSpan& zeros)
{
#if VESKO_HAS_AVX2_BUILDS
    if (kHasAvx2)
        return average_stereo_floats_avx2(in, out, frames, zeros);
#endif
    Float4 const negative_zero = { -0.0f, -0.0f, -0.0f, -0.0f };
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        auto const a = load4(in + 2 * f);
        auto const b = load4(in + 2 * f + 4);
        Float4 const means = (negative_zero + alternate_lanes<0>(a, b) + alternate_lanes<1>(a, b)) / 2.0f;
        store4(out + f, means);
        if (auto const bits = lane_bits(means == Float4 {}); bits != 0)
            zeros.add_lanes(f, bits);
    }
    return f;
}

// The mean of each frame's samples, summed in channel order from -0.0 and divided by the channel
// count; returns the frames whose mean is zero.
template<SampleFormat F>
ZeroSpan average(void const* data, std::size_t first_frame, float* out, std::size_t frames, std::size_t channels)
{
    auto const divisor = static_cast<float>(channels);
    auto const first = first_frame * channels;
    ZeroSpan zeros;
    std::size_t f = 0;
    if constexpr (F == SampleFormat::F32) {
        if (channels == 2)
            f = average_stereo_floats(static_cast<float const*>(data) + first, out, frames, zeros);
    }
    for (; f < frames; ++f) {
        float sum = -0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum = sum + convert(F, data, first + f * channels + c);
        out[f] = sum / divisor;
        if (out[f] == 0.0f)
            zeros.add(f);
    }
    return zeros;
}

// Returns the samples written that may be zero.
template<SampleFormat F>
ZeroSpan fill(CaptureProducer const& p, void const* data, std::size_t first_frame, float* out, std::size_t frames)
{
    auto const channels = p.device_channels;
    switch (p.selection.kind) {
    case ChannelSelection::Kind::All:
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                *out++ = convert(F, data, (first_frame + f) * channels + c);
        return ZeroSpan::whole(frames * channels);
    case ChannelSelection::Kind::Channel:
        for (std::size_t f = 0; f < frames; ++f)
            *out++ = convert(F, data, (first_frame + f) * channels + p.selection.index);
        return ZeroSpan::whole(frames);
    case ChannelSelection::Kind::Average:
        return average<F>(data, first_frame, out, frames, channels);
    }
    return ZeroSpan::whole(frames * channels);
}

using FillFn = ZeroSpan (*)(CaptureProducer const&, void const*, std::size_t, float*, std::size_t);

template<std::size_t... I>
constexpr std::array<FillFn, sizeof...(I)> make_fill_table(std::index_sequence<I...>)
{
    return { &fill<static_cast<SampleFormat>(I)>... };
}

constexpr auto kFill = make_fill_table(std::make_index_sequence<kSampleFormatCount>());

}

float convert_sample(SampleFormat format, void const* data, std::size_t index) { return convert(format, data, index); }

void produce(CaptureProducer& p, CapturedSamples const& buffer)
{
    auto& engine = *p.engine;
    auto const frames = whole_frames(buffer.samples, p.device_channels);
    if (buffer.samples >= p.device_channels)
        count_one(engine.audio_callbacks);
    if (engine.drain_requested.load(std::memory_order_acquire) && engine.drain_acknowledged.load(std::memory_order_acquire))
        return;
    std::uint64_t const width = p.selection.kind == ChannelSelection::Kind::All ? p.device_channels : 1;
    auto const fit = whole_frames(p.ring.slots(), width);
    auto const n = std::min<std::uint64_t>(fit, frames);
    if (n > 0) {
        auto chunk = p.ring.write_chunk(n * width);
        if (!chunk)
            invariant_failed("the producer just reported this many writable slots", chunk.error());
        auto const fill_fn = kFill[static_cast<std::size_t>(buffer.format)];
        auto const first_frames = whole_frames(chunk->first_len, width);
        auto zeros = fill_fn(p, buffer.data, 0, chunk->first, first_frames);
        if (chunk->second_len)
            zeros.add(fill_fn(p, buffer.data, first_frames, chunk->second, whole_frames(chunk->second_len, width)),
                chunk->first_len);
        p.ring.commit(n * width, zeros);
    }
    if (fit < frames)
        engine.dropped_frames.fetch_add(frames - n, std::memory_order_relaxed);
    if (engine.drain_requested.load(std::memory_order_acquire))
        engine.drain_acknowledged.store(true, std::memory_order_release);
}

}
