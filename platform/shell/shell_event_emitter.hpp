#pragma once

// The event emitter of the windowed application: each event is handed to the main thread and
// sent to every web view there.

#include "events/event_emitter.hpp"
#include "shell/web_windows.hpp"
#include "utils/json.hpp"
#include "utils/main_thread.hpp"

#include <memory>

namespace korvid::shell {

class ShellEventEmitter final : public events::EventEmitter {
public:
    // `windows` must outlive the main loop's last run of posted work.
    ShellEventEmitter(utils::MainThread& main, WebWindows& windows) : m_main(main), m_windows(windows) {}

    Result<void> emit(std::string_view name, Json const& payload) override
    {
        if (!m_main.post([this, name = std::string(name), payload] { m_windows.emit(name, payload); }))
            return Error(utils::kMainThreadGone);
        return {};
    }

    Result<void> emit_to(std::string_view window, std::string_view name, Json const& payload) override
    {
        // A window that is gone misses the event, as every web view misses one it cannot show.
        if (!m_main.post([this, window = std::string(window), name = std::string(name), payload] {
                (void)m_windows.emit_to(window, name, payload);
            }))
            return Error(utils::kMainThreadGone);
        return {};
    }

private:
    utils::MainThread& m_main;
    WebWindows& m_windows;
};

}
