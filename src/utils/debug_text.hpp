#pragma once

// Debug renderings in the form the log and error texts use: records as
// "Name { field: value, ... }", texts quoted with escapes, Some(...)/None, [a, b].

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::utils {

std::string debug_quoted(std::string_view text);

// Floats always show a fractional part ("1.0", "0.18"); NaN and infinities by name.
std::string debug_float(double value);
std::string debug_float(float value);

inline std::string debug_bool(bool value) { return value ? "true" : "false"; }

template<typename T, typename Render>
std::string debug_optional(std::optional<T> const& value, Render render)
{
    return value ? "Some(" + render(*value) + ")" : "None";
}

template<typename T, typename Render>
std::string debug_list(std::vector<T> const& items, Render render)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? ", " : "") + render(items[i]);
    return text + "]";
}

class DebugRecord {
public:
    explicit DebugRecord(std::string_view name) : m_text(std::string(name) + " { ") {}

    DebugRecord& field(std::string_view name, std::string const& value)
    {
        m_text += (m_first ? "" : ", ") + std::string(name) + ": " + value;
        m_first = false;
        return *this;
    }
    std::string finish() const { return m_text + " }"; }

private:
    std::string m_text;
    bool m_first { true };
};

}
