#pragma once

// The GTK text target of the Wayland tests (tests/wayland/text_target.cpp) as a client of a
// test session: started with the session's environment, waited for until its field has the
// keyboard focus, ended with the test. `Session` gives shared_file and spawn_client.

#include "platform/process/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvid::testing {

class TextTargetWindow {
public:
    static constexpr std::chrono::seconds kLandBound { 30 };

    template<typename Session>
    TextTargetWindow(Session const& session, std::string const& program, std::string app_id,
        std::vector<std::pair<std::string, std::string>> environment = {})
        : m_file(session.shared_file(app_id + ".txt"))
    {
        auto child = session.spawn_client(program, { m_file.string(), std::move(app_id) }, std::move(environment));
        if (!child) {
            m_error = child.error().message();
            return;
        }
        m_child = std::move(child).value();
        if (!eventually([&] { return std::filesystem::exists(m_file.string() + ".focused"); }, kLandBound))
            m_error = "the GTK target window never had the keyboard focus";
    }
    ~TextTargetWindow()
    {
        if (m_child.child) {
            m_child.child->kill();
            m_child.child->wait_for(std::chrono::seconds(10));
        }
    }
    TextTargetWindow(TextTargetWindow const&) = delete;
    TextTargetWindow& operator=(TextTargetWindow const&) = delete;

    std::string const& error() const { return m_error; }
    std::string text() const { return std::filesystem::exists(m_file) ? read_file(m_file) : std::string(); }
    // Waits until the field holds `expected`; its text either way.
    std::string text_when(std::string const& expected) const
    {
        eventually([&] { return text() == expected; }, kLandBound);
        return text();
    }

private:
    std::filesystem::path m_file;
    platform::process::SpawnedChild m_child;
    std::string m_error;
};

}
