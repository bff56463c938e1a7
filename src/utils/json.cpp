#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace korvid::json {

namespace {

std::string position_text(std::string_view text, std::size_t position)
{
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < position && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

// Builds the document while refusing a member name that its object already has.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StrictBuilder(std::string_view text) : m_text(text) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, string_t const&) { return put(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t)
    {
        m_stack.push_back(place(Json::object()));
        return true;
    }
    bool key(string_t& name)
    {
        auto* object = m_stack.back();
        if (object->contains(name)) {
            m_error = fmt::format("duplicate field `{}`", name);
            return false;
        }
        m_key = name;
        return true;
    }
    bool end_object()
    {
        m_stack.pop_back();
        m_done = m_stack.empty();
        return true;
    }
    bool start_array(std::size_t)
    {
        m_stack.push_back(place(Json::array()));
        return true;
    }
    bool end_array()
    {
        m_stack.pop_back();
        m_done = m_stack.empty();
        return true;
    }
    bool parse_error(std::size_t position, std::string const& last_token, nlohmann::detail::exception const&)
    {
        if (position > m_text.size())
            m_error = fmt::format("EOF while parsing a value {}", position_text(m_text, m_text.size()));
        else if (m_done)
            m_error = fmt::format("trailing characters {}", position_text(m_text, position));
        else
            m_error = fmt::format("syntax error near '{}' {}", last_token, position_text(m_text, position));
        return false;
    }

    Json take() { return std::move(m_root); }
    std::string const& error() const { return m_error; }

private:
    Json* place(Json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            if (!m_root.is_structured())
                m_done = true;
            return &m_root;
        }
        auto* parent = m_stack.back();
        if (parent->is_array()) {
            parent->push_back(std::move(value));
            return &parent->back();
        }
        auto& slot = (*parent)[m_key];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value)
    {
        place(std::move(value));
        return true;
    }

    std::string_view m_text;
    Json m_root;
    std::vector<Json*> m_stack;
    std::string m_key;
    bool m_done { false };
    std::string m_error;
};

}

Result<Json> parse(std::string_view text)
{
    StrictBuilder builder(text);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
    } catch (std::exception const& error) {
        return Error(error.what());
    }
    if (!ok) {
        if (builder.error().empty())
            return Error(fmt::format("invalid JSON {}", position_text(text, text.size())));
        return Error(builder.error());
    }
    return builder.take();
}

std::string dump(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

double from_f32(float value)
{
    if (!std::isfinite(value))
        return static_cast<double>(value);
    char buffer[32];
    auto const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    double widened = 0;
    std::from_chars(buffer, end, widened);
    return widened;
}

std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
        auto const number = value.get<double>();
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e16)
            return fmt::format("floating point `{:.1f}`", number);
        return fmt::format("floating point `{}`", number);
    }
    case Json::value_t::string: return fmt::format("string {}", Json(value.get<std::string>()).dump());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
    }
}

}
