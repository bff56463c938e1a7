#pragma once

// The one way an event leaves the core: `send<E>(emitter, payload)` with a payload of exactly
// the type events/event_names.hpp pairs with `E`, serialised here in the shape the pages'
// bindings describe. Include the payload type's header beside this one.
//
// A payload type takes part by one of: a free `Json to_json(T const&)` in its own namespace, a
// member `to_json()`, or, for an enumeration, `stored_name(E)` in its namespace.

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvid::events {

inline Json encode(Nothing) { return nullptr; }
inline Json encode(std::string const& text) { return text; }
// Levels in their shortest text; a level that is not a number as 0, which is what the overlay
// draws for it, so the list stays the list of numbers the pages are told it is.
inline Json encode(std::vector<float> const& levels)
{
    Json array = Json::array();
    for (float level : levels)
        array.push_back(std::isfinite(level) ? json::from_f32(level) : 0.0);
    return array;
}
template<typename T>
Json encode(T const& payload)
{
    if constexpr (std::is_enum_v<T>)
        return std::string(stored_name(payload));
    else if constexpr (requires { payload.to_json(); })
        return payload.to_json();
    else
        return to_json(payload);
}

// The payload of `E` as it travels.
template<typename E>
Json payload_of(typename E::Payload const& payload)
{
    return encode(payload);
}

// To every web view; the emitter's failure is returned for the caller to log in its own words.
template<typename E>
Result<void> send(EventEmitter& sink, typename E::Payload const& payload)
{
    return sink.emit(E::name, encode(payload));
}
template<typename E>
    requires std::is_same_v<typename E::Payload, Nothing>
Result<void> send(EventEmitter& sink)
{
    return sink.emit(E::name, nullptr);
}

// To the one web view with that window label.
template<typename E>
Result<void> send_to(EventEmitter& sink, std::string_view window, typename E::Payload const& payload)
{
    return sink.emit_to(window, E::name, encode(payload));
}

// Through a channel of another shape that takes a name and a JSON payload (a window's own
// emit, a manager's funnel that drops failures).
template<typename E, typename Channel>
decltype(auto) send_through(Channel&& channel, typename E::Payload const& payload)
{
    return channel(E::name, encode(payload));
}

}
