#include "engine_supervisor/protocol/frame.hpp"

#include "engine_supervisor/protocol/codec.hpp"
#include "platform/system/system.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace korvid::engine_supervisor::protocol {

static_assert(std::endian::native == std::endian::little, "frames carry little-endian samples");

namespace {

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
    if (json.size() > kMaxSectionBytes)
        return section_too_large(json.size());
    std::uint64_t const audio_bytes = std::uint64_t(samples.size()) * 4;
    if (audio_bytes > kMaxSectionBytes)
        return Error::format("audio too long for one transcription: {} minutes (limit {} minutes)",
            audio_bytes / kAudioBytesPerMinute, kAudioLimitMinutes);
    Frame frame(json.size() + audio_bytes + 8);
    auto* at = frame.data();
    put_u32(at, static_cast<std::uint32_t>(json.size()));
    std::memcpy(at + 4, json.data(), json.size());
    at += 4 + json.size();
    put_u32(at, static_cast<std::uint32_t>(audio_bytes));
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

Result<Frame> encode_response_frame(Response const& response)
{
    auto const json = json::dump(response_to_json(response));
    return build_frame(json, {});
}

FrameReader::FrameReader(int fd)
    : m_fd(fd)
    , m_buffer(new std::byte[kReadBufferBytes])
{
}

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
        return platform::system::last_error();
    }
}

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
        if (m_begin == m_end && TRY(fill()) == 0)
            return false;
        auto const take = std::min(size - got, m_end - m_begin);
        std::memcpy(out + got, m_buffer.get() + m_begin, take);
        m_begin += take;
        got += take;
    }
    return true;
}

template<typename Take>
Result<bool> FrameReader::read_through(std::size_t size, Take take)
{
    std::size_t got = 0;
    while (got < size) {
        if (m_begin < m_end) {
            auto const count = std::min(size - got, m_end - m_begin);
            take(m_buffer.get() + m_begin, count);
            m_begin += count;
            got += count;
            continue;
        }
        if (size - got < kReadBufferBytes) {
            if (TRY(fill()) == 0)
                return false;
            continue;
        }
        if (!m_piece)
            m_piece.reset(new std::byte[kSectionPieceBytes]);
        auto const count = TRY(read_some(m_piece.get(), std::min(size - got, kSectionPieceBytes)));
        if (count == 0)
            return false;
        take(m_piece.get(), count);
        got += count;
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
    storage.reserve(std::min(limit, std::max(needed, step)));
}

// Little-endian floats read from bytes of any alignment.
class FloatsFromBytes {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = float const*;
    using reference = float;

    FloatsFromBytes() = default;
    explicit FloatsFromBytes(std::byte const* at) : m_at(at) {}
    float operator*() const
    {
        float value;
        std::memcpy(&value, m_at, sizeof value);
        return value;
    }
    FloatsFromBytes& operator++()
    {
        m_at += sizeof(float);
        return *this;
    }
    FloatsFromBytes operator++(int)
    {
        auto const before = *this;
        ++*this;
        return before;
    }
    bool operator==(FloatsFromBytes const&) const = default;

private:
    std::byte const* m_at { nullptr };
};

}

Result<std::optional<std::uint32_t>> FrameReader::read_frame_start()
{
    std::uint32_t length = 0;
    std::size_t got = 0;
    if (!TRY(read_exact(&length, 4, got))) {
        if (got == 0)
            return std::optional<std::uint32_t>();
        return Error("unexpected end of input");
    }
    if (length > kMaxSectionBytes)
        return section_too_large(length);
    return std::optional<std::uint32_t>(length);
}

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
    auto const complete = TRY(read_through(length, [&](std::byte const* bytes, std::size_t count) {
        make_room(section, section.size() + count, length);
        section.append(reinterpret_cast<char const*>(bytes), count);
    }));
    if (!complete)
        return Error("unexpected end of input");
    return section;
}

Result<std::vector<float>> FrameReader::read_audio_section(std::uint32_t length)
{
    if (length > kMaxSectionBytes)
        return section_too_large(length);
    std::vector<float> samples;
    // A sample split between two pieces waits here for its last bytes.
    std::byte partial[sizeof(float)];
    std::size_t partial_bytes = 0;
    auto const complete = TRY(read_through(length, [&](std::byte const* bytes, std::size_t count) {
        make_room(samples, samples.size() + (partial_bytes + count) / sizeof(float), length / sizeof(float));
        if (partial_bytes > 0) {
            auto const completing = std::min(count, sizeof(float) - partial_bytes);
            std::memcpy(partial + partial_bytes, bytes, completing);
            partial_bytes += completing;
            bytes += completing;
            count -= completing;
            if (partial_bytes < sizeof(float))
                return;
            samples.push_back(*FloatsFromBytes(partial));
            partial_bytes = 0;
        }
        auto const whole = count / sizeof(float);
        samples.insert(samples.end(), FloatsFromBytes(bytes), FloatsFromBytes(bytes + whole * sizeof(float)));
        partial_bytes = count - whole * sizeof(float);
        std::memcpy(partial, bytes + whole * sizeof(float), partial_bytes);
    }));
    if (!complete)
        return Error("unexpected end of input");
    if (length % 4 != 0)
        return Error("PCM section is not a whole number of f32s");
    return samples;
}

}
