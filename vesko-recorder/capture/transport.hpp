#pragma once

// The lock-free single-producer, single-consumer ring that carries captured audio from the
// platform's capture thread to the delivery thread, and the capture producer that converts,
// reduces by channel selection and writes every device buffer into it.

#include "vesko-recorder/backend/backend.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vesko::recorder {

class Engine;

// A chunk request larger than the slots available; carries the available count.
struct TooFewSlots {
    std::uint64_t available;
    std::string to_string() const;
};

// The ring keeps a log of where its producer wrote samples that may be zero, so that the silence
// scan reads only those stretches of what it reads: speech has no exact zero, and a device
// buffer of it leaves no entry.

// The samples of one write that may be zero, from `first` to `last` (offsets in the write).
struct ZeroSpan {
    std::uint64_t first { UINT64_MAX };
    std::uint64_t last { 0 };

    static ZeroSpan whole(std::uint64_t n) { return n ? ZeroSpan { 0, n - 1 } : ZeroSpan {}; }
    bool empty() const { return first > last; }
    void add(std::uint64_t at)
    {
        first = std::min(first, at);
        last = std::max(last, at);
    }
    // The samples of a vector from `at` whose lanes are set in `bits`, lane 0 lowest.
    void add_lanes(std::uint64_t at, unsigned bits)
    {
        add(at + static_cast<unsigned>(std::countr_zero(bits)));
        add(at + 31 - static_cast<unsigned>(std::countl_zero(bits)));
    }
    // `other`, of samples from `offset` on.
    void add(ZeroSpan const& other, std::uint64_t offset)
    {
        if (other.empty())
            return;
        add(offset + other.first);
        add(offset + other.last);
    }
};

// The stretches of one read that may hold a zero sample, in order, as offsets [from, to) in the
// read and in whole frames; the rest of the read holds none. Past kMost stretches the last
// reaches to the end of the read.
struct ZeroStretches {
    struct Stretch {
        std::uint64_t from, to;
    };
    static constexpr std::size_t kMost = 8;
    std::array<Stretch, kMost> stretches {};
    std::size_t count { 0 };

    static ZeroStretches whole(std::uint64_t n)
    {
        ZeroStretches all;
        if (n)
            all.stretches[all.count++] = { 0, n };
        return all;
    }
    std::span<Stretch const> view() const { return { stretches.data(), count }; }
};

// At most two contiguous runs of ring slots, in order.
struct RingRuns {
    float* first { nullptr };
    std::size_t first_len { 0 };
    float* second { nullptr };
    std::size_t second_len { 0 };
};

struct AudioRing;

class RingProducer {
public:
    RingProducer() = default;
    explicit RingProducer(AudioRing* ring) : m_ring(ring) {}
    RingProducer(RingProducer&& other) noexcept;
    RingProducer& operator=(RingProducer&& other) noexcept;
    ~RingProducer() { release(); }

    std::uint64_t slots();
    Expected<RingRuns, TooFewSlots> write_chunk(std::uint64_t n);
    // Publishes the next `n` slots; `zeros` are those of them that may hold a zero.
    void commit(std::uint64_t n, ZeroSpan zeros);
    void commit(std::uint64_t n) { commit(n, ZeroSpan::whole(n)); }
    void release();
    std::uint64_t capacity() const;

private:
    AudioRing* m_ring { nullptr };
    std::uint64_t m_cached_head { 0 };
    std::uint64_t m_tail { 0 };
    std::uint64_t m_written { 0 }; // samples committed so far
    std::uint64_t m_log_tail { 0 };
};

class RingConsumer {
public:
    RingConsumer() = default;
    explicit RingConsumer(AudioRing* ring) : m_ring(ring) {}
    RingConsumer(RingConsumer&& other) noexcept;
    RingConsumer& operator=(RingConsumer&& other) noexcept;
    ~RingConsumer() { release(); }

    std::uint64_t slots();
    Expected<RingRuns, TooFewSlots> read_chunk(std::uint64_t n);
    // Where the next `n` readable samples, frames of `channels`, may hold a zero.
    ZeroStretches zero_stretches(std::uint64_t n, std::uint64_t channels) const;
    void commit(std::uint64_t n);
    void release();
    std::uint64_t capacity() const;
    bool valid() const { return m_ring != nullptr; }

private:
    AudioRing* m_ring { nullptr };
    std::uint64_t m_head { 0 };
    std::uint64_t m_cached_tail { 0 };
    std::uint64_t m_read { 0 }; // samples committed so far
    std::uint64_t m_log_head { 0 };
};

struct RingEnds {
    RingProducer producer;
    RingConsumer consumer;
};

// A new ring of `capacity` float slots, head == tail == 0; the slots hold nothing defined.
RingEnds create_ring(std::uint64_t capacity);
// Writes 0.0 into every slot once and consumes it again, so the capture thread never faults a
// fresh page; afterwards the ring is empty.
void pretouch_ring(RingEnds&);

// Number of live ring allocations; lets tests see that exactly one end frees the ring.
std::int64_t live_ring_count();

struct ChannelSelection {
    enum class Kind : std::uint8_t { All, Average, Channel };
    Kind kind { Kind::All };
    std::uint16_t index { 0 };

    static ChannelSelection all() { return { Kind::All, 0 }; }
    static ChannelSelection average() { return { Kind::Average, 0 }; }
    static ChannelSelection channel(std::uint16_t i) { return { Kind::Channel, i }; }
    bool operator==(ChannelSelection const&) const = default;
};

// The state of the data callback: lives as long as the stream.
struct CaptureProducer {
    ChannelSelection selection;
    RingProducer ring;
    std::shared_ptr<Engine> engine;
    std::uint64_t device_channels { 1 };
};

// One sample of the given format as a 32-bit float; exposed for tests.
float convert_sample(SampleFormat, void const* data, std::size_t index);

// The data callback body: never blocks, locks or allocates.
void produce(CaptureProducer&, CapturedSamples const&);

}
