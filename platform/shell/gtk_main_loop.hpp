#pragma once

// The GTK main loop on the main thread: the one `MainThread` of the windowed application.
// Work posted from other threads runs in the GLib default context; `quit(code)` ends `run()`
// with that exit code.

#include "utils/main_thread.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace korvid::shell {

class GtkMainLoop final : public utils::MainThread {
public:
    // Initialises GTK on the calling thread, which becomes the main thread. Fails without a
    // display; nothing of GTK is touched before this call.
    static Result<std::unique_ptr<GtkMainLoop>> initialise();

    bool post(std::function<void()> work) override;
    bool is_main_thread() const override;

    // Runs the loop until `quit`; returns the exit code `quit` was given. Main thread only.
    int run();
    // Asks the loop to end with `exit_code`; callable from any thread, before or during `run`.
    void quit(int exit_code);
    bool running() const { return m_running.load(); }

private:
    GtkMainLoop() = default;
    std::thread::id m_owner;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_quit_requested { false };
    std::atomic<bool> m_ended { false };
    std::atomic<int> m_exit_code { 0 };
};

}
