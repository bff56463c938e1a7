#pragma once

// What the files of the web-window layer share: a window and the layer's state, and the few
// functions one of its jobs offers the others (the asset scheme, the theme, the script bridge,
// window control and the layer shell each have a file of their own).

#include "shell/web_windows.hpp"
#include "utils/json.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvid::shell {

struct WebWindows::Window {
    std::string label;
    GtkWidget* window { nullptr };
    WebKitWebView* view { nullptr };
    WebKitUserContentManager* content { nullptr };
    Impl* owner { nullptr };
    // The one off-scheme address the program itself asked for.
    std::optional<std::string> permitted_uri;
    bool transparent { false };
    bool keep_above { false };
    bool layer_surface { false };
    std::optional<std::string> effect_class;
    // Whether the page's file chooser is open; shared with its pending answer.
    std::shared_ptr<bool> choosing_file { std::make_shared<bool>(false) };
    // Where and when the primary button went down on the page, while it is held: the page asks
    // for a move or a resize only after its script has seen the press, and by then the pointer
    // may be well past the point where the drag began.
    struct Press {
        int x_root { 0 };
        int y_root { 0 };
        guint32 time { 0 };
    };
    std::optional<Press> primary_press;
};

struct WebWindows::Impl {
    WebWindowsConfig config;
    std::map<std::string, WebKitWebContext*> contexts; // by data folder ("" for the default)
    // The first view of each context: later views share its web process.
    std::map<WebKitWebContext*, WebKitWebView*> first_views;
    std::map<std::string, std::unique_ptr<Window>> windows;
    GtkCssProvider* css { nullptr };
    std::optional<gboolean> initial_prefer_dark;
    gulong theme_handler[2] { 0, 0 };
    bool last_dark { false };

    WebKitWebContext* context_for(std::optional<std::filesystem::path> const& data_dir);
    Window* find(std::string const& label) const
    {
        auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }
    Result<Window*> require(std::string const& label) const
    {
        if (auto* window = find(label))
            return window;
        return Error::format("No window with the label \"{}\"", label);
    }
    bool desktop_is_dark() const;
    void theme_notified();
};

// The asset scheme: whether an address is one of our pages.
bool uri_has_our_scheme(char const* uri);

// The script bridge: the page side and the shell side, on a new window's content manager.
void attach_script_bridge(WebWindows::Window&, std::string const& user_script);
void reply_error(WebKitScriptMessageReply*, std::string const& text);

// Window control: the page's title bar and edges, and the native window behind a GTK one.
void answer_window_control(WebWindows::Window&, Json const& args, JSCValue*, WebKitScriptMessageReply*);
guint32 x11_server_time(GdkWindow*);
unsigned long x11_window_id(GdkWindow*);

// The layer shell: an overlay window as a layer surface of a Wayland compositor.
Result<void> make_layer_surface(GtkWindow*, std::string const& label);
void place_layer_surface(GtkWindow*, MonitorArea const& bounds);

}
