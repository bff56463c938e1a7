#pragma once

// One error-or-value type for the whole code base. Errors carry the readable text that
// reaches the log or the user interface.

#include <fmt/core.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace korvid {

class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}

    template<typename... Args>
    static Error format(fmt::format_string<Args...> text, Args&&... args)
    {
        return Error(fmt::format(text, std::forward<Args>(args)...));
    }

    std::string const& message() const { return m_message; }
    bool operator==(Error const&) const = default;

    // What led to the error, the direct cause first; kept apart from the message, which is the
    // error's own text.
    Error caused_by(std::string cause) &&
    {
        m_causes.push_back(std::move(cause));
        return std::move(*this);
    }
    std::vector<std::string> const& causes() const { return m_causes; }
    // What kind of failure this is, for the callers that branch on it: one value of the raising
    // side's own enumeration. Like the causes, it is kept apart from the message, which stays
    // the text for the log and the user.
    template<typename Kind>
        requires std::is_enum_v<Kind>
    Error with_kind(Kind kind) &&
    {
        m_kind = TypedKind { std::type_index(typeid(Kind)), static_cast<std::int64_t>(kind) };
        return std::move(*this);
    }
    // The kind when one of `Kind`'s values was given.
    template<typename Kind>
        requires std::is_enum_v<Kind>
    std::optional<Kind> kind() const
    {
        if (!m_kind || m_kind->type != std::type_index(typeid(Kind)))
            return std::nullopt;
        return static_cast<Kind>(m_kind->value);
    }

    // The message followed by each cause, each after ": ".
    std::string chain_text() const
    {
        auto text = m_message;
        for (auto const& cause : m_causes)
            text += ": " + cause;
        return text;
    }

private:
    struct TypedKind {
        std::type_index type;
        std::int64_t value;
        bool operator==(TypedKind const&) const = default;
    };
    std::string m_message;
    std::vector<std::string> m_causes;
    std::optional<TypedKind> m_kind;
};

// An error value spelled out where the error type could be mistaken for the value type.
template<typename E>
struct Unexpected {
    E error;
};

template<typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error)
{
    return { std::forward<E>(error) };
}

// A value or an error. The error is the readable `Error` unless a library's callers need to
// branch on typed errors.
template<typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using ValueType = T;
    using ErrorType = E;

    Result(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    Result(E error)
        requires(!std::is_same_v<T, E>)
        : m_storage(std::in_place_index<1>, std::move(error))
    {
    }
    template<typename G>
    Result(Unexpected<G> error) : m_storage(std::in_place_index<1>, E(std::move(error.error)))
    {
    }

    template<typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T>
            && !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : m_storage(std::in_place_index<0>, T(std::forward<U>(value)))
    {
    }

    bool has_value() const { return m_storage.index() == 0; }
    bool is_error() const { return !has_value(); }
    explicit operator bool() const { return has_value(); }

    T& value() &
    {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    T const& value() const&
    {
        assert(has_value());
        return std::get<0>(m_storage);
    }
    T&& value() &&
    {
        assert(has_value());
        return std::get<0>(std::move(m_storage));
    }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }

    E& error() &
    {
        assert(is_error());
        return std::get<1>(m_storage);
    }
    E const& error() const&
    {
        assert(is_error());
        return std::get<1>(m_storage);
    }
    E&& error() &&
    {
        assert(is_error());
        return std::get<1>(std::move(m_storage));
    }

    T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_storage;
};

template<typename E>
class [[nodiscard]] Result<void, E> {
public:
    using ValueType = void;
    using ErrorType = E;

    Result() = default;
    Result(E error) : m_error(std::move(error)) {}
    template<typename G>
    Result(Unexpected<G> error) : m_error(E(std::move(error.error)))
    {
    }

    bool has_value() const { return !m_error.has_value(); }
    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() &
    {
        assert(is_error());
        return *m_error;
    }
    E const& error() const&
    {
        assert(is_error());
        return *m_error;
    }
    E&& error() &&
    {
        assert(is_error());
        return std::move(*m_error);
    }

private:
    std::optional<E> m_error;
};

namespace detail {
template<typename R>
decltype(auto) take_value(R&& result)
{
    if constexpr (std::is_void_v<typename std::decay_t<R>::ValueType>)
        return;
    else
        return std::move(result).value();
}
}

}

// Early return on error; evaluates to the value otherwise (GCC statement expression).
#define TRY(expression)                                        \
    ({                                                         \
        auto&& _korvid_try_result = (expression);              \
        if (_korvid_try_result.is_error())                     \
            return std::move(_korvid_try_result).error();      \
        ::korvid::detail::take_value(std::move(_korvid_try_result)); \
    })
