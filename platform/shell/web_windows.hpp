#pragma once

// Windows with one web view each, on GTK 3 and WebKitGTK 4.1.
//
// Pages come from the front end's folder through the custom URI scheme "korvid" with a strict
// content security policy, so a page loads nothing from elsewhere. A page reaches the program
// through the script-message bridge `window.__KORVID__.invoke(command, args)`: the call goes to
// the one `CommandHandler` with the label of the window it came from, and only while that window
// shows a page of our own scheme; the reply resolves (or rejects) the page's promise. Events go
// the other way to every web view of our scheme (`window.__KORVID__.listen(event, callback)`).
// Services of the shell itself sit on the same bridge: `pickFile(options)` opens the desktop's
// file chooser, `assetUrl(path)` gives the address under which the page may play a file of the
// recordings folder (on the page's own origin, so it can fetch it; refused for anything outside
// the folder), and `windowControl(action, edge)` serves the title bar and the edges the page
// draws for a window without decorations ("drag", "resize" from an edge "n", "se", ...,
// "minimize", "toggle_maximize", "close", "state"; answers whether the window is maximised).
//
// Everything here runs on the main thread.

#include "shell/command_call.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::shell {

inline constexpr char kAssetScheme[] = "korvid";
inline constexpr char kShellLogTarget[] = "korvid_app_lib::shell";
// The policy every page of our scheme is served with.
// WebKit gives a custom scheme's pages an origin that 'self' does not always match, so the
// scheme is named beside it.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self' korvid:; script-src 'self' korvid:; style-src 'self' korvid: 'unsafe-inline'; "
    "img-src 'self' korvid: data:; font-src 'self' korvid: data:; connect-src 'self' korvid:; "
    "media-src 'self' korvid: blob:; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
inline constexpr char kNotOurPageText[] = "Commands are only accepted from the application's own pages";

// Whether the desktop's GTK theme is a dark one (or prefers dark). The application's own theme
// (`set_theme`) does not count: the tray's panel follows the desktop, not the main window.
bool desktop_uses_dark_theme();

struct MonitorArea {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};
// The monitor that holds the mouse pointer, or none when it cannot be told.
std::optional<MonitorArea> monitor_under_cursor();

// Every monitor in the toolkit's coordinates, with its work area (without panels) and its scale.
struct MonitorDetails {
    std::string name;
    MonitorArea geometry;
    MonitorArea workarea;
    int scale { 1 };
    bool primary { false };
};
std::vector<MonitorDetails> monitors();
// The mouse pointer in the toolkit's coordinates, or none.
std::optional<std::pair<int, int>> pointer_position();

// The address of a front-end page: "korvid://localhost/<page>".
std::string asset_url(std::string_view page);

struct WindowSpec {
    std::string label;
    std::string page { "/" }; // path inside the front end
    std::string title;
    int width { 800 };
    int height { 600 };
    std::optional<std::pair<int, int>> min_size;
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool visible { true };
    bool decorations { true };
    bool transparent { false };   // RGBA visual, transparent web view
    bool always_on_top { false };
    bool focus { true };          // takes the keyboard focus when shown
    bool skip_taskbar { false };  // no task-bar or pager entry
    // On a Wayland display: a layer-shell surface on the overlay layer that never takes the
    // keyboard and reserves no space, held at the edge of its monitor nearer to its bounds.
    // Without layer-shell there it is not created: an ordinary window would be given the focus.
    bool overlay_layer { false };
    // The web view's data folder; the web engine's default when absent.
    std::optional<std::filesystem::path> data_dir;
};

enum class WindowTheme { System, Light, Dark };
enum class WindowEffect { None, Mica, Acrylic };

struct WebWindowsConfig {
    // The folder served through the "korvid" scheme.
    std::filesystem::path asset_root;
    // Runs at document start in the main frame of every page, after the bridge's own script.
    std::string user_script;
    CommandHandler commands;
    // The recordings folder the pages may play files of; none while it is not known.
    std::function<std::optional<std::filesystem::path>()> recordings_root;
    // A close request of the window `label` (the close itself is always prevented).
    std::function<void(std::string const& label)> on_close_requested;
    // The desktop switched between light and dark, once per window.
    std::function<void(std::string const& label, bool dark)> on_theme_changed;
};

class WebWindows {
public:
    explicit WebWindows(WebWindowsConfig);
    ~WebWindows();
    WebWindows(WebWindows const&) = delete;
    WebWindows& operator=(WebWindows const&) = delete;

    Result<void> create(WindowSpec const&);
    bool has(std::string const& label) const;
    std::vector<std::string> labels() const;

    Result<void> show(std::string const& label);
    Result<void> hide(std::string const& label);
    Result<void> unminimize(std::string const& label);
    Result<void> focus(std::string const& label);
    // Moves and sizes the window (toolkit coordinates) without activating it.
    Result<void> move_resize(std::string const& label, MonitorArea const&);
    bool is_visible(std::string const& label) const;
    // Puts the window back above the others without taking the focus.
    Result<void> raise_above(std::string const& label);
    Result<void> set_theme(std::string const& label, WindowTheme);
    Result<void> set_effect(std::string const& label, WindowEffect);
    // Turns off the web view's own shortcuts and menu (reload, back, inspect).
    Result<void> disable_browser_accelerators(std::string const& label);
    // Whether a compositing manager can draw translucent windows.
    bool supports_translucency() const;

    // Sends an event to every web view that shows a page of our scheme.
    void emit(std::string_view event, Json const& payload);
    Result<void> emit_to(std::string const& label, std::string_view event, Json const& payload);

    // Loads an address the program chose (pages themselves cannot leave our scheme).
    Result<void> navigate(std::string const& label, std::string const& uri);
    // Runs a script in the window's page; the result as JSON text. For tests and diagnostics.
    void evaluate(std::string const& label, std::string const& script, std::function<void(Result<std::string>)> done);

    // Every window's state as JSON (label, title, visibility, size, maximised and iconified,
    // flags, address).
    Json describe() const;

    struct Window;
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}
