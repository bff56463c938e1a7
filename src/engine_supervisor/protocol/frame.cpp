/*
 * Packs a JSON text and samples into one contiguous frame, and takes frames apart again from a
 * file descriptor. On the reading side, m_begin and m_end bound the bytes that were read ahead but
 * not yet handed out, and these are used up before the descriptor is read again. The reader does
 * not track its place within a frame, so the caller must go through read_frame_start,
 * read_frame_section, read_length and read_audio_section in that order, passing each length on to
 * the section read that follows it.
 */
#include "engine_supervisor/protocol/frame.hpp"

#include "engine_supervisor/protocol/codec.hpp"
#include "platform/system/system.hpp"
#include "utils/json.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace korvid::engine_supervisor::protocol {

// Lengths and samples are copied as raw memory in both directions, so a big-endian machine would
// need byte swaps throughout.
static_assert(std::endian::native == std::endian::little, "frames carry little-endian samples");

namespace {

// Copies with memcpy because the target may be unaligned: the second length sits at 4 +
// json.size().
void put_u32(std::byte* at, std::uint32_t value)
{
    std::memcpy(at, &value, 4);
}

Error section_too_large(std::uint64_t length)
{
    return Error::format("frame section too large: {}", length);
}

}

Result<Frame> build_frame(std::string_view json, std::span<float const> samples)
{
    // The limit itself is allowed. This check must come before the cast to 32 bits below, which
    // would cut a larger size short.
    if (json.size() > kMaxSectionBytes)
        return section_too_large(json.size());
    std::uint64_t const audio_bytes = std::uint64_t(samples.size()) * 4;
    // The limit of 1073741824 bytes is 279.6 minutes, hence the 279 in the message. For example,
    // 280 minutes take 1075200000 bytes and are refused.
    if (audio_bytes > kMaxSectionBytes)
        return Error::format("audio too long for one transcription: {} minutes (limit {} minutes)",
            audio_bytes / kAudioBytesPerMinute, kAudioLimitMinutes);
    // The 8 covers the two length fields. With 10 bytes of JSON and 3 samples the frame has 30
    // bytes: lengths at 0 and 14, JSON at 4, audio at 18.
    Frame frame(json.size() + audio_bytes + 8);
    auto* at = frame.data();
    put_u32(at, static_cast<std::uint32_t>(json.size()));
    std::memcpy(at + 4, json.data(), json.size());
    at += 4 + json.size();
    put_u32(at, static_cast<std::uint32_t>(audio_bytes));
    // An empty span may have a null data pointer, which memcpy must not be given. The zero length
    // is still written.
    if (audio_bytes > 0)
        std::memcpy(at + 4, samples.data(), audio_bytes);
    return frame;
}

Result<Frame> encode_request_frame(Request const& request, std::span<float const> samples)
{
    auto json = request_json_text(request);
    if (!json)
        return Error::format("failed to encode request: {}", json.error().message());
    auto frame = build_frame(*json, samples);
    if (!frame)
        return Error::format("failed to encode request: {}", frame.error().message());
    return frame;
}

// A response carries no audio, so its frame ends with an audio length of zero.
Result<Frame> encode_response_frame(Response const& response)
{
    auto const json = json::dump(response_to_json(response));
    return build_frame(json, {});
}

// The descriptor is only stored, not duplicated or closed, so it must stay open while the reader
// is in use.
FrameReader::FrameReader(int fd)
    : m_fd(fd)
    , m_buffer(new std::byte[kReadBufferBytes])
{
}

// Makes one successful read, which may bring fewer bytes than asked for; 0 means the end of input.
Result<std::size_t> FrameReader::read_some(std::byte* destination, std::size_t size)
{
    while (true) {
        auto const got = ::read(m_fd, destination, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno == EINTR)
            continue;
        // A pipe whose writer died can report a reset; that is an end like any other.
        if (errno == EPIPE || errno == ECONNRESET)
            return std::size_t(0);
        // EAGAIN would end up here too, so the descriptor has to be a blocking one.
        return platform::system::last_error();
    }
}

// Overwrites the buffer from its start, so it may run only once m_begin has reached m_end.
Result<std::size_t> FrameReader::fill()
{
    m_begin = 0;
    m_end = TRY(read_some(m_buffer.get(), kReadBufferBytes));
    return m_end;
}

Result<bool> FrameReader::read_exact(void* destination, std::size_t size, std::size_t& got)
{
    auto* out = static_cast<std::byte*>(destination);
    got = 0;
    while (got < size) {
        // A length can straddle two fills: with 2 bytes left in the buffer, the loop takes those,
        // refills and takes the other 2.
        if (m_begin == m_end && TRY(fill()) == 0)
            return false;
        auto const take = std::min(size - got, m_end - m_begin);
        std::memcpy(out + got, m_buffer.get() + m_begin, take);
        m_begin += take;
        got += take;
    }
    return true;
}

namespace {

// Room for `needed` elements, growing at most to `limit`: first to what the first step holds
// (all of an ordinary section, in one allocation), then by doubling, so that the storage follows
// what arrived and is copied a bounded number of times.
template<typename Container>
void make_room(Container& storage, std::size_t needed, std::size_t limit)
{
    if (needed <= storage.capacity())
        return;
    using Element = typename Container::value_type;
    auto const step = std::max(storage.capacity() * 2, kSectionFirstStepBytes / sizeof(Element));
    // A 10 MiB section reserves 4 MiB, then 8, then 10, where the limit cuts the doubling short.
    storage.reserve(std::min(limit, std::max(needed, step)));
}

}

template<typename Storage>
Result<bool> FrameReader::read_section_into(Storage& storage, std::size_t size)
{
    using Element = typename Storage::value_type;
    // Rounds up, so that 6 bytes of floats keep 2 elements and the half-filled one survives each
    // resize.
    auto const elements_for = [](std::size_t bytes) { return (bytes + sizeof(Element) - 1) / sizeof(Element); };
    std::size_t const limit = elements_for(size);
    // Storage for `bytes` bytes; its last element may be filled only in part for now.
    auto const hold = [&](std::size_t bytes) {
        make_room(storage, elements_for(bytes), limit);
        storage.resize(elements_for(bytes));
        return reinterpret_cast<std::byte*>(storage.data());
    };
    std::size_t got = 0;
    while (got < size) {
        // Buffered bytes precede whatever is still in the pipe, so they must be copied first.
        if (m_begin < m_end) {
            auto const count = std::min(size - got, m_end - m_begin);
            std::memcpy(hold(got + count) + got, m_buffer.get() + m_begin, count);
            m_begin += count;
            got += count;
            continue;
        }
        // A short rest goes through the buffer, which may also pick up bytes that follow the
        // section; the direct read below asks for no more than the section has left.
        if (size - got < kReadBufferBytes) {
            if (TRY(fill()) == 0)
                return false;
            continue;
        }
        // The rest of a long section goes from the pipe straight into its storage: as much as
        // the storage already holds room for, and at least a piece, so that it grows with what
        // arrives.
        auto const room = storage.capacity() * sizeof(Element) - std::min(got, storage.capacity() * sizeof(Element));
        auto const want = std::min(size - got, std::max(room, kSectionPieceBytes));
        // hold may move the storage, so the write position is worked out from the pointer it
        // returns.
        auto* at = hold(got + want) + got;
        auto const count = read_some(at, want);
        if (count)
            got += *count;
        // Trims to what arrived before any error is returned, which is why read_some is not
        // wrapped in TRY. The capacity stays for the next round.
        storage.resize(elements_for(got));
        if (!count)
            return count.error();
        if (*count == 0)
            return false;
    }
    return true;
}

Result<std::optional<std::uint32_t>> FrameReader::read_frame_start()
{
    std::uint32_t length = 0;
    std::size_t got = 0;
    if (!TRY(read_exact(&length, 4, got))) {
        // No byte at all means the other side stopped between frames; one to three bytes mean a
        // frame was cut off.
        if (got == 0)
            return std::optional<std::uint32_t>();
        return Error("unexpected end of input");
    }
    if (length > kMaxSectionBytes)
        return section_too_large(length);
    return std::optional<std::uint32_t>(length);
}

// Unlike read_frame_start, treats an end before the first byte as an error, since the frame has
// already begun.
Result<std::uint32_t> FrameReader::read_length()
{
    std::uint32_t length = 0;
    std::size_t got = 0;
    if (!TRY(read_exact(&length, 4, got)))
        return Error("unexpected end of input");
    if (length > kMaxSectionBytes)
        return section_too_large(length);
    return length;
}

Result<std::string> FrameReader::read_frame_section(std::uint32_t length)
{
    if (length > kMaxSectionBytes)
        return section_too_large(length);
    std::string section;
    if (!TRY(read_section_into(section, length)))
        return Error("unexpected end of input");
    return section;
}

Result<Samples> FrameReader::read_audio_section(std::uint32_t length)
{
    if (length > kMaxSectionBytes)
        return section_too_large(length);
    // The samples are little-endian floats like this machine's, so their bytes are read in place.
    Samples samples;
    if (!TRY(read_section_into(samples, length)))
        return Error("unexpected end of input");
    // Checked only after the bytes are consumed, so the reader stands at the next frame even when,
    // say, a 6-byte section is refused.
    if (length % 4 != 0)
        return Error("PCM section is not a whole number of f32s");
    return samples;
}

}
