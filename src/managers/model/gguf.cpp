/*
 * Reads the key/value pairs at the head of a GGUF file, without touching the tensors, and turns a
 * few of them into metadata of a speech model. A cursor parses a window holding the file's first
 * bytes. When the parse runs past the window, the stop it returns says how many bytes are needed,
 * and the reader starts over from byte 0 with a larger window, up to a cap. Pairs that the filter
 * refuses are stepped over without being stored. Malformed or truncated input gives no result at
 * all, not a partial one.
 */
#include "managers/model/gguf.hpp"

#include "platform/system/system.hpp"
#include "utils/result.hpp"
#include "utils/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace korvid::managers::model::gguf {

// `Cursor::read` copies multi-byte values without swapping, so a big-endian build must fail here
// instead of reading wrong numbers.
static_assert(std::endian::native == std::endian::little, "values are copied as stored");

namespace {

// Highest code that `read_value` knows. Larger ones must be refused before `fixed_width`, whose 0
// for an unknown type would skip nothing and leave the cursor inside the value.
constexpr std::uint32_t kLastTypeCode = 12;

// Stored width of a fixed-size type; 0 for string and array.
std::uint64_t fixed_width(std::uint32_t type)
{
    switch (static_cast<ValueType>(type)) {
    case ValueType::U8:
    case ValueType::I8:
    case ValueType::Bool:
        return 1;
    case ValueType::U16:
    case ValueType::I16:
        return 2;
    case ValueType::U32:
    case ValueType::I32:
    case ValueType::F32:
        return 4;
    case ValueType::U64:
    case ValueType::I64:
    case ValueType::F64:
        return 8;
    default:
        return 0;
    }
}

// A failure that ends the read, or the need of bytes beyond the window.
struct Stop {
    // Selects which of the other two members counts: `needed_end` when true, `error` when false.
    bool needs_more;
    std::uint64_t needed_end;
    char const* error;
};

// Nothing, or the stop that ends the read.
using Step = Result<void, Stop>;

// Checks the bounds before each move, and the offset changes only after the check has passed, so a
// failed step leaves it where it was.
class Cursor {
public:
    explicit Cursor(std::span<std::byte const> window) : m_window(window) {}

    std::uint64_t offset() const { return m_offset; }

    // Makes sure `count` bytes from the current offset lie in the window.
    Step need(std::uint64_t count) const
    {
        // Compared by subtraction because the sum could wrap: at offset 24, a count of 2^64 - 10
        // would give an end of 14 and look as if it lay inside the window.
        if (count > std::numeric_limits<std::uint64_t>::max() - m_offset)
            return Stop { false, 0, "length overflow" };
        auto const end = m_offset + count;
        // The window starts at byte 0 of the file, so `end` is also the smallest window size with
        // which this step can succeed.
        if (end > m_window.size())
            return Stop { true, end, nullptr };
        return {};
    }

    Step skip(std::uint64_t count)
    {
        TRY(need(count));
        m_offset += count;
        return {};
    }

    template<typename T>
    Step read(T& out)
    {
        TRY(need(sizeof(T)));
        std::memcpy(&out, m_window.data() + m_offset, sizeof(T)); // the format is little-endian, as is the host
        m_offset += sizeof(T);
        return {};
    }

    Step read_bytes(std::uint64_t count, std::string& out)
    {
        // Checked before the string is filled, so a length that the window cannot hold allocates
        // nothing.
        TRY(need(count));
        out.assign(reinterpret_cast<char const*>(m_window.data() + m_offset), static_cast<std::size_t>(count));
        m_offset += count;
        return {};
    }

private:
    std::span<std::byte const> m_window;
    std::uint64_t m_offset { 0 };
};

Step fail(char const* error)
{
    return Stop { false, 0, error };
}

Step read_string(Cursor& cursor, std::string& out)
{
    std::uint64_t length = 0;
    TRY(cursor.read(length));
    // Refused before the bytes are asked for; otherwise an absurd length would be reported as a
    // need for more and make the window grow.
    if (length > kMaxStringBytes)
        return fail("string length too large");
    std::string raw;
    TRY(cursor.read_bytes(length, raw));
    out = utils::utf8_lossy(raw);
    return {};
}

Step skip_string(Cursor& cursor)
{
    std::uint64_t length = 0;
    TRY(cursor.read(length));
    // The same limit as in `read_string`, so an overlong string is refused whether or not its key
    // is kept.
    if (length > kMaxStringBytes)
        return fail("string length too large");
    return cursor.skip(length);
}

Step skip_value(Cursor& cursor, std::uint32_t type)
{
    if (type > kLastTypeCode)
        return fail("unknown value type");
    if (type == static_cast<std::uint32_t>(ValueType::String))
        return skip_string(cursor);
    if (type != static_cast<std::uint32_t>(ValueType::Array))
        return cursor.skip(fixed_width(type));

    std::uint32_t element = 0;
    TRY(cursor.read(element));
    // An array has no fixed width, so its elements could not be skipped by the multiplication
    // below.
    if (element == static_cast<std::uint32_t>(ValueType::Array))
        return fail("nested arrays are not allowed");
    std::uint64_t count = 0;
    TRY(cursor.read(count));
    if (count > kMaxArrayCount)
        return fail("array length too large");
    if (element > kLastTypeCode)
        return fail("unknown array element type");
    if (element == static_cast<std::uint32_t>(ValueType::String)) {
        // Each string carries its own length, so the array has to be walked one element at a time.
        for (std::uint64_t i = 0; i < count; ++i)
            TRY(skip_string(cursor));
        return {};
    }
    // Fixed-width elements are passed in one step: 1000 values of type F32 move the cursor by 4000
    // bytes.
    return cursor.skip(count * fixed_width(element));
}

template<typename T>
Step read_scalar(Cursor& cursor, Value& out)
{
    // The value is stored with its exact type, which `integer` and `gguf_bool` later use to decide
    // whether it converts.
    T value {};
    TRY(cursor.read(value));
    out.data = value;
    return {};
}

Step read_value(Cursor& cursor, std::uint32_t type, Value& out)
{
    // A new type code needs a case here, a higher `kLastTypeCode` and, if its size is fixed, a
    // width in `fixed_width`; otherwise pairs that are not kept would stop the parse.
    switch (type) {
    case 0: return read_scalar<std::uint8_t>(cursor, out);
    case 1: return read_scalar<std::int8_t>(cursor, out);
    case 2: return read_scalar<std::uint16_t>(cursor, out);
    case 3: return read_scalar<std::int16_t>(cursor, out);
    case 4: return read_scalar<std::uint32_t>(cursor, out);
    case 5: return read_scalar<std::int32_t>(cursor, out);
    case 6: return read_scalar<float>(cursor, out);
    case 7: {
        std::uint8_t raw = 0;
        TRY(cursor.read(raw));
        // Any byte other than 0 counts as true.
        out.data = raw != 0;
        return {};
    }
    case 8: {
        std::string text;
        TRY(read_string(cursor, text));
        out.data = std::move(text);
        return {};
    }
    case 9: {
        std::uint32_t element = 0;
        TRY(cursor.read(element));
        if (element == static_cast<std::uint32_t>(ValueType::Array))
            return fail("nested arrays are not allowed");
        std::uint64_t count = 0;
        TRY(cursor.read(count));
        if (count > kMaxArrayCount)
            return fail("array length too large");
        // Kept arrays have a limit of their own because each element becomes a `Value` in memory;
        // skipped arrays cost nothing to hold.
        if (count > kMaxKeptArrayCount)
            return fail("stored array length too large");
        Value::Array elements;
        // The count comes from the file and no bytes have backed it yet, so only a limited amount
        // is reserved and the vector grows as elements are really read.
        elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kArrayReserveLimit));
        for (std::uint64_t i = 0; i < count; ++i) {
            Value element_value;
            // Recurses one level at most, since array elements were refused above.
            TRY(read_value(cursor, element, element_value));
            elements.push_back(std::move(element_value));
        }
        out.data = std::move(elements);
        return {};
    }
    case 10: return read_scalar<std::uint64_t>(cursor, out);
    case 11: return read_scalar<std::int64_t>(cursor, out);
    case 12: return read_scalar<double>(cursor, out);
    default: return fail("unknown value type");
    }
}

Step parse(Cursor& cursor, KeyFilter const& keep, KeyValues& values)
{
    std::array<char, 4> magic {};
    TRY(cursor.read(magic));
    if (std::memcmp(magic.data(), "GGUF", 4) != 0)
        return fail("not a GGUF file");
    std::uint32_t version = 0;
    TRY(cursor.read(version));
    // The counts below are read as 64-bit numbers, the layout of versions 2 and 3; version 1
    // stores them in 32 bits.
    if (version != 2 && version != 3)
        return fail("unsupported GGUF version");
    std::uint64_t tensor_count = 0;
    // Read only to move the cursor on to the number of pairs.
    TRY(cursor.read(tensor_count));
    std::uint64_t pair_count = 0;
    TRY(cursor.read(pair_count));
    if (pair_count > kMaxPairCount)
        return fail("too many key/value pairs");

    for (std::uint64_t i = 0; i < pair_count; ++i) {
        std::string key;
        TRY(read_string(cursor, key));
        std::uint32_t type = 0;
        TRY(cursor.read(type));
        // An empty filter keeps nothing. The value must still be skipped, because the next key
        // starts right after it.
        if (!keep || !keep(key)) {
            TRY(skip_value(cursor, type));
            continue;
        }
        Value value;
        TRY(read_value(cursor, type, value));
        values.set(std::move(key), std::move(value));
    }
    return {};
}

enum class FillResult { Ok, Failed };

// Reads from the start of the file until the buffer is full or the file ends.
FillResult fill_window(std::filesystem::path const& path, std::vector<std::byte>& buffer, std::size_t& filled)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FillResult::Failed;
    filled = 0;
    // One read may deliver less than was asked for, so it repeats until the buffer is full or a
    // read returns 0. A `filled` below the buffer size therefore means that the file has ended,
    // which `read_key_values` relies on.
    while (filled < buffer.size()) {
        auto const got = platform::system::read_some(fd, buffer.data() + filled, buffer.size() - filled);
        if (!got) {
            ::close(fd);
            return FillResult::Failed;
        }
        if (*got == 0)
            break;
        filled += *got;
    }
    ::close(fd);
    return FillResult::Ok;
}

}

// The pointer leads into this object's own entries, so it must not be used after the object is
// gone.
Value const* KeyValues::find(std::string_view key) const
{
    auto const found = m_entries.find(key);
    return found == m_entries.end() ? nullptr : &found->second;
}

std::optional<std::string> KeyValues::string(std::string_view key) const
{
    auto const* value = find(key);
    if (!value)
        return std::nullopt;
    if (auto const* text = std::get_if<std::string>(&value->data))
        return *text;
    return std::nullopt;
}

std::optional<std::int64_t> KeyValues::integer(std::string_view key) const
{
    auto const* value = find(key);
    if (!value)
        return std::nullopt;
    return std::visit(
        [](auto const& held) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(held)>;
            // `bool` has to be named here because `std::is_integral_v` is true for it as well; a
            // stored flag is not passed off as 0 or 1.
            if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> || !std::is_integral_v<T>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // A value above the signed maximum gives none, where a plain cast would turn it
                // negative.
                if (held > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return std::nullopt;
                return static_cast<std::int64_t>(held);
            } else {
                return static_cast<std::int64_t>(held);
            }
        },
        value->data);
}

std::optional<std::vector<std::string>> KeyValues::string_array(std::string_view key) const
{
    auto const* value = find(key);
    if (!value)
        return std::nullopt;
    auto const* elements = std::get_if<Value::Array>(&value->data);
    if (!elements)
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(elements->size());
    for (auto const& element : *elements) {
        auto const* text = std::get_if<std::string>(&element.data);
        // One element of another type voids the whole list; an empty array gives an empty list,
        // not none.
        if (!text)
            return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

ParseOutcome parse_key_values(std::span<std::byte const> window, KeyFilter const& keep)
{
    Cursor cursor(window);
    ParseOutcome outcome { ParseOutcome::Kind::Parsed, {}, {}, 0 };
    auto const parsed = parse(cursor, keep, outcome.values);
    if (parsed.has_value())
        return outcome;
    auto const& stop = parsed.error();
    // Pairs stored before the stop are dropped, so a caller cannot mistake them for the full set.
    outcome.values = {};
    if (stop.needs_more) {
        outcome.kind = ParseOutcome::Kind::NeedsMore;
        outcome.needed_end = stop.needed_end;
    } else {
        outcome.kind = ParseOutcome::Kind::Failed;
        outcome.error = stop.error;
    }
    return outcome;
}

std::optional<KeyValues> read_key_values(std::filesystem::path const& path, KeyFilter const& keep, ReadReport* report)
{
    std::size_t window = kInitialWindowBytes;
    std::vector<std::byte> buffer;
    for (;;) {
        buffer.resize(window);
        std::size_t filled = 0;
        if (fill_window(path, buffer, filled) != FillResult::Ok)
            return std::nullopt;
        if (report) {
            ++report->passes;
            report->last_window = window;
        }
        // Only the bytes really read are parsed, so the unused tail of the buffer is not taken for
        // file content.
        auto outcome = parse_key_values(std::span<std::byte const>(buffer.data(), filled), keep);
        if (outcome.kind == ParseOutcome::Kind::Parsed)
            return std::move(outcome.values);
        if (outcome.kind == ParseOutcome::Kind::Failed)
            return std::nullopt;
        if (filled < window)
            return std::nullopt; // the file ended inside the window: truncated
        // At least doubles, and jumps further when a single value needs it: from 1000 bytes, a
        // need of 1500 gives 2000 and a need of 5000 gives 5000.
        std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t(window) * 2, outcome.needed_end);
        grown = std::min<std::uint64_t>(grown, kMaxWindowBytes);
        // True once the window has reached the cap; without this test the same pass would repeat
        // forever.
        if (grown <= window)
            return std::nullopt;
        window = static_cast<std::size_t>(grown);
    }
}

}

namespace korvid::managers::model {

namespace {

// `read_gguf_metadata` sees no other keys, so a key it asks for must be listed here or its field
// stays empty.
constexpr std::string_view kKeptKeys[] = {
    "general.architecture",
    "general.name",
    "general.languages",
    "stt.variant",
    "stt.capability.streaming",
    "stt.capability.translate",
    "stt.capability.lang_detect",
};

constexpr std::string_view kKnownArchitectures[] = {
    "moss", "cohere", "canary", "gigaam", "medasr", "whisper", "voxtral", "granite", "parakeet", "qwen3_asr",
    "moonshine", "cohere_asr", "sensevoice", "sortformer", "canary_qwen", "granite_nar", "funasr_nano",
    "granite5_ctc", "granite_speech", "voxtral_realtime", "granite_speech_nar", "moonshine_streaming",
};

}

bool is_known_speech_architecture(std::string_view architecture)
{
    // An exact comparison, so case and separators must match the list.
    return std::find(std::begin(kKnownArchitectures), std::end(kKnownArchitectures), architecture)
        != std::end(kKnownArchitectures);
}

// Accepts a real flag or an 8- or 32-bit integer, where non-zero means true. Other types give
// none: a U8 of 1 is true, the text "true" is none.
std::optional<bool> gguf_bool(gguf::Value const* value)
{
    if (!value)
        return std::nullopt;
    return std::visit(
        [](auto const& held) -> std::optional<bool> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, bool>)
                return held;
            else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>
                || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>)
                return held != 0;
            else
                return std::nullopt;
        },
        value->data);
}

std::optional<GgufMetadata> read_gguf_metadata(std::filesystem::path const& path)
{
    auto const values = gguf::read_key_values(path, [](std::string_view key) {
        return std::find(std::begin(kKeptKeys), std::end(kKeptKeys), key) != std::end(kKeptKeys);
    });
    // None means that the file could not be read or parsed; a sound file that lacks these keys
    // still gives metadata, with empty fields.
    if (!values)
        return std::nullopt;

    GgufMetadata metadata;
    metadata.architecture = values->string("general.architecture");
    // False both for a missing architecture and for one outside the list; `architecture` itself
    // tells the two apart.
    metadata.known_architecture = metadata.architecture && is_known_speech_architecture(*metadata.architecture);
    metadata.name = values->string("general.name");
    metadata.variant = values->string("stt.variant");
    metadata.languages = values->string_array("general.languages");
    metadata.streaming = gguf_bool(values->find("stt.capability.streaming"));
    metadata.translate = gguf_bool(values->find("stt.capability.translate"));
    metadata.lang_detect = gguf_bool(values->find("stt.capability.lang_detect"));
    return metadata;
}

}
