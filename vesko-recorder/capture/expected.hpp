#pragma once

// The capture library's error-or-value type. The project's Result carries only a message; the
// capture library's callers branch on error kinds, so its operations carry a typed error.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesko::recorder {

template<typename E>
struct Unexpected {
    E error;
};

template<typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error)
{
    return { std::forward<E>(error) };
}

template<typename T, typename E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    template<typename G>
    Expected(Unexpected<G> error) : m_storage(std::in_place_index<1>, E(std::move(error.error)))
    {
    }

    bool has_value() const { return m_storage.index() == 0; }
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

    E& error() &
    {
        assert(!has_value());
        return std::get<1>(m_storage);
    }
    E const& error() const&
    {
        assert(!has_value());
        return std::get<1>(m_storage);
    }
    E&& error() &&
    {
        assert(!has_value());
        return std::get<1>(std::move(m_storage));
    }

private:
    std::variant<T, E> m_storage;
};

template<typename E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template<typename G>
    Expected(Unexpected<G> error) : m_error(E(std::move(error.error)))
    {
    }

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    E& error() &
    {
        assert(m_error);
        return *m_error;
    }
    E const& error() const&
    {
        assert(m_error);
        return *m_error;
    }
    E&& error() &&
    {
        assert(m_error);
        return std::move(*m_error);
    }

private:
    std::optional<E> m_error;
};

}
