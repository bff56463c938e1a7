#pragma once

// The application's one event emitter: listeners inside the program hear each event first
// (the tray follows the model events), then the shell carries it to every web view.

#include "events/event_emitter.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvid {

class AppEventEmitter final : public events::EventEmitter {
public:
    using Listener = std::function<void(Json const& payload)>;

    explicit AppEventEmitter(std::shared_ptr<events::EventEmitter> web_views) : m_web_views(std::move(web_views)) {}

    // Listeners may run on any thread and must not emit the event they listen to.
    void listen(std::string name, Listener listener)
    {
        std::lock_guard lock(m_mutex);
        m_listeners[std::move(name)].push_back(std::move(listener));
    }

    Result<void> emit(std::string_view name, Json const& payload) override
    {
        std::vector<Listener> listeners;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_listeners.find(std::string(name)); found != m_listeners.end())
                listeners = found->second;
        }
        for (auto const& listener : listeners)
            listener(payload);
        return m_web_views ? m_web_views->emit(name, payload) : Result<void> {};
    }

    // Meant for one window: no listener inside the program hears it.
    Result<void> emit_to(std::string_view window, std::string_view name, Json const& payload) override
    {
        return m_web_views ? m_web_views->emit_to(window, name, payload) : Result<void> {};
    }

private:
    std::shared_ptr<events::EventEmitter> m_web_views;
    std::mutex m_mutex;
    std::map<std::string, std::vector<Listener>, std::less<>> m_listeners;
};

}
