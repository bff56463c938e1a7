#pragma once

// One command request as a body sees it: the command's name, its camelCase argument object and
// the decoding of each declared argument with the one rejection text every command shares,
// "invalid args `<key>` for command `<name>`: <message>".

#include "utils/json.hpp"
#include "utils/record_fields.hpp"
#include "utils/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::commands {

class Invocation {
public:
    Invocation(std::string_view name, Json const& arguments) : m_name(name), m_arguments(arguments) {}

    std::string_view name() const { return m_name; }

    // A required argument read by `read` (a function Json -> Result<T>).
    template<typename T, typename Reader>
    Result<T> required(std::string_view key, Reader&& read) const
    {
        auto const* value = TRY(member(key));
        if (!value)
            return invalid(key, Error::format("command {} missing required key {}", m_name, key));
        return decoded(key, read(*value));
    }
    template<typename T>
    Result<T> required(std::string_view key) const
    {
        return required<T>(key, from_json<T>);
    }

    // An optional argument: a missing key and null are both absent.
    template<typename T, typename Reader>
    Result<std::optional<T>> optional(std::string_view key, Reader&& read) const
    {
        auto const* value = TRY(member(key));
        if (!value || value->is_null())
            return std::optional<T>();
        auto inner = decoded(key, read(*value));
        if (inner.is_error())
            return std::move(inner).error();
        return std::optional<T>(std::move(inner).value());
    }
    template<typename T>
    Result<std::optional<T>> optional(std::string_view key) const
    {
        return optional<T>(key, from_json<T>);
    }

    Error invalid(std::string_view key, Error const& reason) const
    {
        return Error::format("invalid args `{}` for command `{}`: {}", key, m_name, reason.message());
    }

private:
    // The member under `key`, or null when absent. Commands invoked without an argument object
    // arrive with a null payload; any other non-object payload cannot carry keys.
    Result<Json const*> member(std::string_view key) const
    {
        if (m_arguments.is_null())
            return static_cast<Json const*>(nullptr);
        if (!m_arguments.is_object())
            return invalid(key, json::invalid_type(m_arguments, "a map"));
        auto const found = m_arguments.find(key);
        return found == m_arguments.end() ? nullptr : &*found;
    }

    template<typename T>
    Result<T> decoded(std::string_view key, Result<T> read) const
    {
        if (read.is_error())
            return invalid(key, read.error());
        return read;
    }

    std::string_view m_name;
    Json const& m_arguments;
};

}
