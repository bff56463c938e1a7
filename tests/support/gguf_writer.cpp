/*
 * Builds a GGUF file in memory, one piece at a time. Each metadata call encodes its value at once
 * into bytes with a leading type tag, and tensors are kept as floats until the end. The final
 * assembly then writes header, entries, tensor table and padded tensor data, in that order. Calls
 * may come in any order between metadata and tensors, but within each group the order of the calls
 * is the order in the file. Settings such as the alignment act only when the bytes are assembled,
 * so they may be set last.
 */
#include "support/gguf_writer.hpp"

#include <cstring>
#include <fstream>

namespace korvid::testing {

namespace {

// Copies the value's memory as it stands, so the byte order is the host's: the output is
// little-endian on a little-endian machine. T must be a plain number, and its size decides how
// many bytes are written.
template<typename T>
void put(std::string& out, T value)
{
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

// A 64-bit length and then the characters, without a terminator: "ab" takes 8 + 2 = 10 bytes.
void put_string(std::string& out, std::string const& text)
{
    put<std::uint64_t>(out, text.size());
    out += text;
}

// T comes from the argument, not from the tag, so the caller has to pass a value whose width
// matches `type`; nothing here compares the two.
template<typename T>
std::string scalar(GgufType type, T value)
{
    std::string encoded;
    put<std::uint32_t>(encoded, static_cast<std::uint32_t>(type));
    put<T>(encoded, value);
    return encoded;
}

// Elements carry no tags of their own: two I32 values take 4 (Array) + 4 (I32) + 8 (count) + 2 * 4
// = 24 bytes. An empty vector still writes both tags and a zero count.
template<typename T>
std::string array(GgufType element, std::vector<T> const& values)
{
    std::string encoded;
    put<std::uint32_t>(encoded, static_cast<std::uint32_t>(GgufType::Array));
    put<std::uint32_t>(encoded, static_cast<std::uint32_t>(element));
    put<std::uint64_t>(encoded, values.size());
    for (auto const& value : values)
        put<T>(encoded, value);
    return encoded;
}

}

GgufWriter& GgufWriter::add_u8(std::string const& key, std::uint8_t value)
{
    m_entries.push_back({ key, scalar(GgufType::U8, value) });
    return *this;
}

GgufWriter& GgufWriter::add_i8(std::string const& key, std::int8_t value)
{
    m_entries.push_back({ key, scalar(GgufType::I8, value) });
    return *this;
}

GgufWriter& GgufWriter::add_u16(std::string const& key, std::uint16_t value)
{
    m_entries.push_back({ key, scalar(GgufType::U16, value) });
    return *this;
}

// The bytes go out unchecked after the key, and the entry still counts in the header.
GgufWriter& GgufWriter::add_raw(std::string const& key, std::string encoded_type_and_value)
{
    m_entries.push_back({ key, std::move(encoded_type_and_value) });
    return *this;
}

GgufWriter& GgufWriter::add_u32(std::string const& key, std::uint32_t value)
{
    m_entries.push_back({ key, scalar(GgufType::U32, value) });
    return *this;
}

GgufWriter& GgufWriter::add_i32(std::string const& key, std::int32_t value)
{
    m_entries.push_back({ key, scalar(GgufType::I32, value) });
    return *this;
}

GgufWriter& GgufWriter::add_u64(std::string const& key, std::uint64_t value)
{
    m_entries.push_back({ key, scalar(GgufType::U64, value) });
    return *this;
}

GgufWriter& GgufWriter::add_f32(std::string const& key, float value)
{
    m_entries.push_back({ key, scalar(GgufType::F32, value) });
    return *this;
}

GgufWriter& GgufWriter::add_f64(std::string const& key, double value)
{
    m_entries.push_back({ key, scalar(GgufType::F64, value) });
    return *this;
}

GgufWriter& GgufWriter::add_bool(std::string const& key, bool value)
{
    // Stored as one byte of 0 or 1, whatever size the compiler gives bool.
    m_entries.push_back({ key, scalar<std::uint8_t>(GgufType::Bool, value ? 1 : 0) });
    return *this;
}

GgufWriter& GgufWriter::add_string(std::string const& key, std::string const& value)
{
    std::string encoded;
    put<std::uint32_t>(encoded, static_cast<std::uint32_t>(GgufType::String));
    put_string(encoded, value);
    m_entries.push_back({ key, std::move(encoded) });
    return *this;
}

// Strings vary in length and live outside their objects, so array(), which copies raw memory,
// cannot encode them.
GgufWriter& GgufWriter::add_string_array(std::string const& key, std::vector<std::string> const& values)
{
    std::string encoded;
    put<std::uint32_t>(encoded, static_cast<std::uint32_t>(GgufType::Array));
    put<std::uint32_t>(encoded, static_cast<std::uint32_t>(GgufType::String));
    put<std::uint64_t>(encoded, values.size());
    for (auto const& value : values)
        put_string(encoded, value);
    m_entries.push_back({ key, std::move(encoded) });
    return *this;
}

GgufWriter& GgufWriter::add_i32_array(std::string const& key, std::vector<std::int32_t> const& values)
{
    m_entries.push_back({ key, array(GgufType::I32, values) });
    return *this;
}

GgufWriter& GgufWriter::add_f32_array(std::string const& key, std::vector<float> const& values)
{
    m_entries.push_back({ key, array(GgufType::F32, values) });
    return *this;
}

// The shape is written as given and is not compared with the number of floats; offsets and padding
// follow `data` alone.
GgufWriter& GgufWriter::add_f32_tensor(std::string const& name, std::vector<std::uint64_t> shape, std::vector<float> data)
{
    m_tensors.push_back({ name, std::move(shape), std::move(data) });
    return *this;
}

GgufWriter& GgufWriter::set_version(std::uint32_t version)
{
    m_version = version;
    return *this;
}

// Changes only the padding bytes() applies and adds no metadata entry for it. It must not be zero
// once there is a tensor, because bytes() divides by it.
GgufWriter& GgufWriter::set_alignment(std::uint32_t alignment)
{
    m_alignment = alignment;
    return *this;
}

std::string GgufWriter::bytes() const
{
    std::string out = "GGUF";
    put<std::uint32_t>(out, m_version);
    put<std::uint64_t>(out, m_tensors.size());
    put<std::uint64_t>(out, m_entries.size());
    for (auto const& entry : m_entries) {
        put_string(out, entry.key);
        out += entry.encoded;
    }
    // Offsets count from the start of the data section, not of the file. Each is rounded up to the
    // alignment: after 3 floats (12 bytes) at alignment 32, (12 + 31) / 32 * 32 puts the next
    // tensor at 32.
    std::uint64_t offset = 0;
    for (auto const& tensor : m_tensors) {
        put_string(out, tensor.name);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(tensor.shape.size()));
        for (auto dimension : tensor.shape)
            put<std::uint64_t>(out, dimension);
        put<std::uint32_t>(out, 0); // GGML_TYPE_F32
        put<std::uint64_t>(out, offset);
        offset += tensor.data.size() * sizeof(float);
        offset = (offset + m_alignment - 1) / m_alignment * m_alignment;
    }
    // The data section starts on a multiple of the alignment, so padding the whole file after each
    // tensor lands on the same offsets the table gave. Without tensors the output ends right after
    // the last entry, unpadded.
    if (!m_tensors.empty()) {
        while (out.size() % m_alignment)
            out.push_back('\0');
        for (auto const& tensor : m_tensors) {
            out.append(reinterpret_cast<char const*>(tensor.data.data()), tensor.data.size() * sizeof(float));
            while (out.size() % m_alignment)
                out.push_back('\0');
        }
    }
    return out;
}

void GgufWriter::write(std::filesystem::path const& path) const
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    auto const content = bytes();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}
