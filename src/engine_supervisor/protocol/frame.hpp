#pragma once

// Frames on the worker's pipes, the same in both directions: u32 LE JSON length, the JSON,
// u32 LE audio length, the audio as little-endian f32 samples. No magic, version or checksum.

#include "engine_supervisor/protocol/messages.hpp"
#include "utils/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvid::engine_supervisor::protocol {

inline constexpr std::uint64_t kMaxSectionBytes = 1ull << 30;
// One minute of 16 kHz mono f32 audio.
inline constexpr std::uint64_t kAudioBytesPerMinute = 3840000;
inline constexpr std::uint64_t kAudioLimitMinutes = 279;
inline constexpr std::size_t kReadBufferBytes = 8192;
// The largest read of a long section; a pipe holds 64 KiB.
inline constexpr std::size_t kSectionPieceBytes = 65536;
// What a section's storage takes before more than that has arrived: a minute of audio, or any
// JSON section the protocol writes, in one allocation; a longer claim grows from there.
inline constexpr std::size_t kSectionFirstStepBytes = 4 * 1024 * 1024;

// An allocator that leaves new elements of trivial types uninitialised, so that storage can be
// grown and then filled by a read without being cleared first.
template<typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template<typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template<typename U>
    UninitialisedAllocator(UninitialisedAllocator<U> const&) noexcept
    {
    }
    template<typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(at)) U;
    }
    template<typename U, typename... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// The samples of an audio section.
using Samples = std::vector<float, UninitialisedAllocator<float>>;

// One complete frame in one allocation of exactly its size.
class Frame {
public:
    Frame() = default;
    explicit Frame(std::size_t size) : m_data(new std::byte[size]), m_size(size) {}
    std::byte* data() { return m_data.get(); }
    std::byte const* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    std::span<std::byte const> bytes() const { return { m_data.get(), m_size }; }

private:
    std::unique_ptr<std::byte[]> m_data;
    std::size_t m_size { 0 };
};

// Builds a frame from a JSON section and samples; checks the section limits.
Result<Frame> build_frame(std::string_view json, std::span<float const> samples);

// "failed to encode request: {}" on failure.
Result<Frame> encode_request_frame(Request const&, std::span<float const> samples = {});
// "frame section too large: {}" when the JSON passes the limit.
Result<Frame> encode_response_frame(Response const&);

// Reads frames from a pipe through an 8 KiB buffer; lengths are checked before anything is
// allocated, and a section's storage grows with the bytes that really arrive (past a first step
// of `kSectionFirstStepBytes`, by doubling), never to a length the header merely claims.
class FrameReader {
public:
    explicit FrameReader(int fd);

    // None at a clean end of input before the first byte of a frame.
    Result<std::optional<std::uint32_t>> read_frame_start();
    // The audio length, then: a refused length fails before reading.
    Result<std::uint32_t> read_length();
    Result<std::string> read_frame_section(std::uint32_t length);
    // Reads the section whole, then refuses a length that is not a whole number of floats.
    Result<Samples> read_audio_section(std::uint32_t length);

private:
    // Fills exactly `size` bytes; false at the end of input (`got` says how many came).
    Result<bool> read_exact(void* destination, std::size_t size, std::size_t& got);
    // Reads the next `size` bytes into `storage`, which grows with the bytes that arrive; false
    // at an early end.
    template<typename Storage>
    Result<bool> read_section_into(Storage& storage, std::size_t size);
    Result<std::size_t> fill();
    Result<std::size_t> read_some(std::byte* destination, std::size_t size);

    int m_fd;
    std::unique_ptr<std::byte[]> m_buffer;
    std::size_t m_begin { 0 };
    std::size_t m_end { 0 };
};
}
