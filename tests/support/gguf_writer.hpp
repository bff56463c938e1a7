#pragma once

// Writes GGUF files (version 3, little-endian) for tests and fixture tools: metadata entries of
// every value type and optional raw tensor data. Hostile files are made by editing bytes().

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace korvid::testing {

enum class GgufType : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
    String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

class GgufWriter {
public:
    GgufWriter& add_u8(std::string const& key, std::uint8_t);
    GgufWriter& add_i8(std::string const& key, std::int8_t);
    GgufWriter& add_u16(std::string const& key, std::uint16_t);
    GgufWriter& add_u32(std::string const& key, std::uint32_t);
    GgufWriter& add_i32(std::string const& key, std::int32_t);
    GgufWriter& add_u64(std::string const& key, std::uint64_t);
    GgufWriter& add_f32(std::string const& key, float);
    GgufWriter& add_f64(std::string const& key, double);
    GgufWriter& add_bool(std::string const& key, bool);
    GgufWriter& add_string(std::string const& key, std::string const&);
    GgufWriter& add_string_array(std::string const& key, std::vector<std::string> const&);
    GgufWriter& add_i32_array(std::string const& key, std::vector<std::int32_t> const&);
    GgufWriter& add_f32_array(std::string const& key, std::vector<float> const&);

    // An entry whose type tag and value bytes are given as stored (for malformed values).
    GgufWriter& add_raw(std::string const& key, std::string encoded_type_and_value);

    // A tensor of 32-bit floats with the given shape (innermost dimension first).
    GgufWriter& add_f32_tensor(std::string const& name, std::vector<std::uint64_t> shape, std::vector<float> data);

    GgufWriter& set_version(std::uint32_t version);
    GgufWriter& set_alignment(std::uint32_t alignment);

    std::string bytes() const;
    void write(std::filesystem::path const&) const;

private:
    struct Entry {
        std::string key;
        std::string encoded; // type tag and value, already encoded
    };
    struct Tensor {
        std::string name;
        std::vector<std::uint64_t> shape;
        std::vector<float> data;
    };
    std::vector<Entry> m_entries;
    std::vector<Tensor> m_tensors;
    std::uint32_t m_version { 3 };
    std::uint32_t m_alignment { 32 };
};

}
