#pragma once

// The lock-free single-producer, single-consumer ring that carries captured audio from the
// platform's capture thread to the delivery thread, and the capture producer that converts,
// reduces by channel selection and writes every device buffer into it.

#include "vesko-recorder/backend/backend.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesko::recorder {

class Engine;

// A chunk request larger than the slots available; carries the available count.
struct TooFewSlots {
    std::uint64_t available;
    std::string to_string() const;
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
    void commit(std::uint64_t n);
    void release();
    std::uint64_t capacity() const;

private:
    AudioRing* m_ring { nullptr };
    std::uint64_t m_cached_head { 0 };
    std::uint64_t m_tail { 0 };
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
    void commit(std::uint64_t n);
    void release();
    std::uint64_t capacity() const;
    bool valid() const { return m_ring != nullptr; }

private:
    AudioRing* m_ring { nullptr };
    std::uint64_t m_head { 0 };
    std::uint64_t m_cached_tail { 0 };
};

struct RingEnds {
    RingProducer producer;
    RingConsumer consumer;
};

// A new ring of `capacity` float slots, head == tail == 0.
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
