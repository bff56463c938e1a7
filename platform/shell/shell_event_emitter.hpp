#pragma once

// The event emitter of the windowed application: each event is handed to the main thread and
// sent to every web view there.

#include "events/event_emitter.hpp"
#include "shell/web_windows.hpp"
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

private:
    utils::MainThread& m_main;
    WebWindows& m_windows;
};

}
