#pragma once

// Reader of the key/value head of GGUF files (versions 2 and 3, little-endian). It never loads a
// model and never reads tensor descriptions: it reads a window of the file's first bytes, grows
// that window only as far as the key/value section needs, and gives up on anything hostile
// (bad magic, unsupported version, oversized counts or lengths, truncation) by returning no
// result. Nothing is logged and nothing is allocated in proportion to a count the file claims.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvid::managers::model::gguf {

// Type codes as stored in the file.
enum class ValueType : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
    String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

// One decoded value. The variant's index equals the type code.
struct Value {
    using Array = std::vector<Value>;
    std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, bool,
        std::string, Array, std::uint64_t, std::int64_t, double>
        data;

    ValueType type() const { return static_cast<ValueType>(data.index()); }
    bool operator==(Value const&) const = default;
};

// Limits of the reader; the defaults are the program's.
inline constexpr std::size_t kInitialWindowBytes = 65536;
inline constexpr std::size_t kMaxWindowBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxPairCount = 1000000;
inline constexpr std::uint64_t kMaxStringBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kMaxArrayCount = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxKeptArrayCount = 4096;
inline constexpr std::size_t kArrayReserveLimit = 1024;

// The kept pairs of one file; a key given twice keeps its later value.
class KeyValues {
public:
    std::map<std::string, Value, std::less<>> const& entries() const { return m_entries; }
    Value const* find(std::string_view key) const;

    // A string value; none when the key is missing or holds another type.
    std::optional<std::string> string(std::string_view key) const;
    // Any integer type (u8 ... i64), widened; none for other types and for a u64 above the
    // signed range.
    std::optional<std::int64_t> integer(std::string_view key) const;
    // An array whose elements are all strings (an empty array gives an empty list).
    std::optional<std::vector<std::string>> string_array(std::string_view key) const;

    void set(std::string key, Value value) { m_entries.insert_or_assign(std::move(key), std::move(value)); }

private:
    std::map<std::string, Value, std::less<>> m_entries;
};

// Which keys to decode and keep; every other value is skipped by offset arithmetic.
using KeyFilter = std::function<bool(std::string_view key)>;

// What a parse of one window gives: the pairs, a definite failure, or the end offset it needs.
struct ParseOutcome {
    enum class Kind { Parsed, Failed, NeedsMore } kind;
    KeyValues values;
    std::string error;             // when Failed: "unknown value type", "length overflow", ...
    std::uint64_t needed_end { 0 }; // when NeedsMore
};

// Parses the head of a GGUF file from the given bytes (the file's first bytes).
ParseOutcome parse_key_values(std::span<std::byte const> window, KeyFilter const& keep);

// How a read went, for diagnostics and tests.
struct ReadReport {
    int passes { 0 };
    std::size_t last_window { 0 };
};

// Reads the file's head through the growing window and keeps the pairs `keep` accepts.
// None on any failure.
std::optional<KeyValues> read_key_values(std::filesystem::path const&, KeyFilter const& keep,
    ReadReport* report = nullptr);

}

namespace korvid::managers::model {

// What discovery learns from a speech model's own metadata.
struct GgufMetadata {
    std::optional<std::string> architecture;
    bool known_architecture { false };
    std::optional<std::string> name;
    std::optional<std::string> variant;
    std::optional<std::vector<std::string>> languages;
    std::optional<bool> streaming;
    std::optional<bool> translate;
    std::optional<bool> lang_detect;

    bool operator==(GgufMetadata const&) const = default;
};

// The architecture names of speech models that the engine knows.
bool is_known_speech_architecture(std::string_view architecture);

// The capability rule: bool as is; u8, i8, u32, i32 true when non-zero; anything else absent.
std::optional<bool> gguf_bool(gguf::Value const*);

std::optional<GgufMetadata> read_gguf_metadata(std::filesystem::path const&);

}
