#pragma once

// Events from the core to the web views. Managers announce their changes through one emitter;
// the application shell implements it and carries each event to every web view.

#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <string_view>

namespace korvid::events {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // Sends the event to every web view; success, or the shell's error text. Callers decide
    // whether a failure is worth a log line; it never undoes the change that caused the event.
    virtual Result<void> emit(std::string_view name, Json const& payload) = 0;
    // Sends the event to the one web view with that window label.
    virtual Result<void> emit_to(std::string_view window, std::string_view name, Json const& payload) = 0;
};

// Drops every event: the headless mode has no web view to tell.
class NullEventEmitter final : public EventEmitter {
public:
    Result<void> emit(std::string_view, Json const&) override { return {}; }
    Result<void> emit_to(std::string_view, std::string_view, Json const&) override { return {}; }
};

}
