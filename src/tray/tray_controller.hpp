#pragma once

// The tray's shared state and the one way of bringing the tray up to date. Any thread asks with
// `request_sync` (or `set_activity`): the snapshot is built on the asking thread without the
// tray lock, its icon loaded, and stored as the pending state; at most one apply waits on the
// main thread, where only the comparison and the setters run. Requests are numbered, so a
// slower, older snapshot never replaces a newer one.

#include "tray/tray_menu.hpp"
#include "tray/tray_snapshot.hpp"
#include "utils/main_thread.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvid::tray {

// An icon file read and checked once; the back end shows it.
struct TrayImage {
    std::string path;          // "resources/tray_idle.png"
    std::filesystem::path file; // where it was read from
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool operator==(TrayImage const&) const = default;
};

// Reads a PNG file and its size; an error names what is wrong.
Result<TrayImage> load_tray_image(std::filesystem::path const& resource_dir, std::string const& path);

// What the tray needs of the shell's tray icon. Main thread only.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    virtual Result<void> set_icon(TrayImage const&) = 0;
    virtual Result<void> set_menu(TrayMenu const&) = 0;
    virtual Result<void> set_tooltip(std::string const&) = 0;
    virtual Result<void> set_visible(bool) = 0;
};

struct TrayState {
    std::optional<TraySnapshot> pending;
    std::optional<TrayMenuState> applied_menu;
    std::map<std::string, TrayImage> icon_cache;
    std::optional<std::string> applied_icon;
    std::uint64_t request_counter { 0 };
    std::uint64_t latest_request { 0 };
    bool apply_scheduled { false };
    TrayActivity activity { TrayActivity::Idle };
};

struct TrayControllerOptions {
    utils::MainThread* main { nullptr };
    // The folder that holds "resources/".
    std::filesystem::path resource_dir;
    // Reads the snapshot's sources; called without the tray lock.
    std::function<TrayInputs()> read_inputs;
};

class TrayController : public std::enable_shared_from_this<TrayController> {
public:
    static std::shared_ptr<TrayController> create(TrayControllerOptions);

    // The tray icon exists; until then a request only takes its number.
    void attach_backend(std::shared_ptr<TrayBackend>);

    void request_sync();
    void set_activity(TrayActivity);
    // The state under its lock, for one short step.
    template<typename F>
    decltype(auto) lock_tray_state(F&& step)
    {
        std::lock_guard lock(m_mutex);
        return step(m_state);
    }
    TrayActivity activity();

    // Main thread: makes the icon, menu and tooltip match the pending snapshot.
    void apply_tray_state();
    // Shows or hides the icon; main thread.
    void set_visibility(bool visible);

private:
    explicit TrayController(TrayControllerOptions);
    void sync(std::uint64_t number, TrayActivity);
    void dispatch_apply();
    std::shared_ptr<TrayBackend> backend();

    TrayControllerOptions m_options;
    std::mutex m_mutex;
    TrayState m_state;
    std::shared_ptr<TrayBackend> m_backend; // under m_mutex
};

}
