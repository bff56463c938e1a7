#include "shell/web_windows.hpp"
#include "utils/json.hpp"

#include "shell/file_chooser.hpp"
#include "shell/recording_files.hpp"
#include "shell/window_control.hpp"
#include "utils/logging.hpp"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>

namespace korvid::shell {

namespace fs = std::filesystem;

namespace {

guint32 x11_server_time(GdkWindow*);
unsigned long x11_window_id(GdkWindow*);

constexpr char kAssetHost[] = "localhost";
constexpr char kBridgeHandler[] = "korvid";

// The page side of the bridge; frozen so a page script cannot swap the functions out.
constexpr char kBridgeScript[] = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvid;
  const listeners = new Map();
  const dispatch = (event, payload) => {
    for (const callback of [...(listeners.get(event) || [])]) {
      try { callback({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, '__KORVID_DISPATCH__', { value: dispatch });
  Object.defineProperty(window, '__KORVID__', { value: Object.freeze({
    invoke(command, args) {
      if (!handler) return Promise.reject(new Error('The application bridge is not available'));
      return handler.postMessage({ command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      // The pages' bindings await the stop function, as of every other bridge call.
      return Promise.resolve(() => { listeners.get(event).delete(callback); });
    },
    pickFile(options) {
      if (!handler) return Promise.reject(new Error('The application bridge is not available'));
      return handler.postMessage({ shell: 'pick_file', args: options === undefined ? {} : options });
    },
    windowControl(action, edge) {
      if (!handler) return Promise.reject(new Error('The application bridge is not available'));
      return handler.postMessage({ shell: 'window', args: { action: String(action), edge: String(edge || '') } });
    },
    assetUrl(path) {
      const text = String(path);
      const absolute = text.startsWith('/') ? text : '/' + text;
      return 'korvid://localhost/.recordings' + absolute.split('/').map(encodeURIComponent).join('/');
    },
  }) });
})();
)JS";

std::string mime_type_for(fs::path const& file)
{
    static std::map<std::string, std::string> const types {
        { ".html", "text/html" }, { ".htm", "text/html" }, { ".js", "text/javascript" }, { ".mjs", "text/javascript" },
        { ".css", "text/css" }, { ".json", "application/json" }, { ".svg", "image/svg+xml" }, { ".png", "image/png" },
        { ".jpg", "image/jpeg" }, { ".jpeg", "image/jpeg" }, { ".gif", "image/gif" }, { ".webp", "image/webp" },
        { ".ico", "image/x-icon" }, { ".woff", "font/woff" }, { ".woff2", "font/woff2" }, { ".ttf", "font/ttf" },
        { ".wasm", "application/wasm" }, { ".mp3", "audio/mpeg" }, { ".wav", "audio/wav" }, { ".txt", "text/plain" },
    };
    auto found = types.find(file.extension().string());
    return found == types.end() ? "application/octet-stream" : found->second;
}

bool is_inside(fs::path const& root, fs::path const& candidate)
{
    auto const relative = candidate.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// The file a request path names inside the asset folder, or none when it would leave it.
std::optional<fs::path> resolve_asset(fs::path const& root, std::string_view request_path)
{
    std::error_code error;
    auto const canonical_root = fs::weakly_canonical(root, error);
    if (error)
        return std::nullopt;
    std::string relative(request_path);
    while (!relative.empty() && relative.front() == '/')
        relative.erase(relative.begin());
    auto candidate = fs::weakly_canonical(canonical_root / relative, error);
    if (error || !is_inside(canonical_root, candidate))
        return std::nullopt;
    if (fs::is_directory(candidate, error))
        candidate /= "index.html";
    if (!fs::is_regular_file(candidate, error))
        return std::nullopt;
    return candidate;
}

bool uri_has_our_scheme(char const* uri)
{
    if (!uri)
        return false;
    std::string_view const text(uri);
    std::string const prefix = std::string(kAssetScheme) + "://";
    return text.substr(0, prefix.size()) == prefix;
}

}

std::optional<MonitorArea> monitor_under_cursor()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    if (!monitor)
        return std::nullopt;
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
    return MonitorArea { area.x, area.y, area.width, area.height };
}

std::vector<MonitorDetails> monitors()
{
    std::vector<MonitorDetails> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry {};
        GdkRectangle workarea {};
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        char const* model = gdk_monitor_get_model(monitor);
        out.push_back({ model ? model : fmt::format("monitor {}", i), { geometry.x, geometry.y, geometry.width, geometry.height },
            { workarea.x, workarea.y, workarea.width, workarea.height }, gdk_monitor_get_scale_factor(monitor),
            gdk_monitor_is_primary(monitor) != FALSE });
    }
    return out;
}

std::optional<std::pair<int, int>> pointer_position()
{
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair { x, y };
}

std::string asset_url(std::string_view page)
{
    std::string path(page);
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    return fmt::format("{}://{}/{}", kAssetScheme, kAssetHost, path);
}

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

    WebKitWebContext* context_for(std::optional<fs::path> const& data_dir);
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

namespace {

void finish_not_found(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", webkit_uri_scheme_request_get_path(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// A file of the recordings folder, for a page of ours only.
void serve_recording(WebKitURISchemeRequest* request, WebWindows::Impl const& impl)
{
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || !uri_has_our_scheme(webkit_web_view_get_uri(view))) {
        finish_not_found(request);
        return;
    }
    auto const root = impl.config.recordings_root ? impl.config.recordings_root() : std::nullopt;
    std::string_view const path = webkit_uri_scheme_request_get_path(request);
    // An escape that decodes to a NUL byte makes the whole path invalid.
    gchar* decoded = g_uri_unescape_string(std::string(path.substr(std::string_view(kRecordingsPath).size())).c_str(), nullptr);
    auto const file = root && decoded ? resolve_recording(*root, decoded) : std::nullopt;
    g_free(decoded);
    std::error_code size_error;
    auto const size = file ? fs::file_size(*file, size_error) : 0;
    if (!file || size_error) {
        log::warn(kShellLogTarget, "Refused to serve {}: not a recording", webkit_uri_scheme_request_get_uri(request));
        finish_not_found(request);
        return;
    }
    GFile* handle = g_file_new_for_path(file->c_str());
    GError* error = nullptr;
    GFileInputStream* input = g_file_read(handle, nullptr, &error);
    g_object_unref(handle);
    if (!input) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto const mime_type = recording_mime_type(*file).value_or("application/octet-stream");
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(input), gint64(size));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(input);
}

bool asks_for_recordings(WebKitURISchemeRequest* request)
{
    std::string_view const path = webkit_uri_scheme_request_get_path(request);
    return path.starts_with(kRecordingsPath) && path.substr(std::string_view(kRecordingsPath).size()).starts_with('/');
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data)
{
    if (asks_for_recordings(request)) {
        serve_recording(request, *static_cast<WebWindows::Impl*>(data));
        return;
    }
    auto const& root = static_cast<WebWindows::Impl*>(data)->config.asset_root;
    auto const asset = resolve_asset(root, webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s",
            webkit_uri_scheme_request_get_path(request));
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(asset->c_str(), &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, gssize(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(length));
    auto const mime_type = mime_type_for(*asset);
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    // Headers replace the content type set above, so they carry it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}

WebKitWebContext* WebWindows::Impl::context_for(std::optional<fs::path> const& data_dir)
{
    auto const key = data_dir ? data_dir->string() : std::string();
    if (auto found = contexts.find(key); found != contexts.end())
        return found->second;
    WebKitWebContext* context = nullptr;
    if (data_dir) {
        auto const cache = (*data_dir / "cache").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir->c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
        g_object_unref(data);
    } else {
        context = webkit_web_context_new();
    }
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    contexts.emplace(key, context);
    return context;
}

bool WebWindows::Impl::desktop_is_dark() const
{
    return desktop_uses_dark_theme();
}

namespace {

// The desktop's own light-or-dark preference from before the application set one of its own:
// GTK keeps a single value, and after `set_theme` it holds the application's choice.
std::optional<bool> g_desktop_prefer_dark;

}

bool desktop_uses_dark_theme()
{
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return false;
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
    if (g_desktop_prefer_dark)
        prefer_dark = *g_desktop_prefer_dark;
    std::string const name = theme_name ? theme_name : "";
    g_free(theme_name);
    auto const suffix = std::string_view(":dark");
    bool const dark_name = name.size() >= 5
        && (name.substr(name.size() - 5) == "-dark" || name.substr(name.size() - 5) == "-Dark"
            || name.ends_with(suffix));
    return prefer_dark || dark_name;
}

void WebWindows::Impl::theme_notified()
{
    bool const dark = desktop_is_dark();
    if (dark == last_dark)
        return;
    last_dark = dark;
    if (!config.on_theme_changed)
        return;
    for (auto const& [label, window] : windows)
        config.on_theme_changed(label, dark);
}

WebWindows::WebWindows(WebWindowsConfig config)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->config = std::move(config);
    m_impl->css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(m_impl->css,
        "window.korvid-transparent { background-color: transparent; }\n"
        "window.korvid-effect-mica { background-color: rgba(32, 32, 36, 0.92); }\n"
        "window.korvid-effect-acrylic { background-color: rgba(32, 32, 36, 0.72); }\n",
        -1, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default())
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(m_impl->css),
            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    m_impl->last_dark = m_impl->desktop_is_dark();
    if (GtkSettings* settings = gtk_settings_get_default()) {
        auto on_notify = +[](GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->theme_notified(); };
        m_impl->theme_handler[0]
            = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_notify), m_impl.get());
        m_impl->theme_handler[1] = g_signal_connect(
            settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_notify), m_impl.get());
    }
}

WebWindows::~WebWindows()
{
    if (GtkSettings* settings = gtk_settings_get_default()) {
        for (auto handler : m_impl->theme_handler)
            if (handler)
                g_signal_handler_disconnect(settings, handler);
    }
    for (auto& [label, window] : m_impl->windows)
        gtk_widget_destroy(window->window);
    m_impl->windows.clear();
    for (auto& [key, context] : m_impl->contexts)
        g_object_unref(context);
    g_object_unref(m_impl->css);
}

namespace {

using Window = WebWindows::Window;

void reply_error(WebKitScriptMessageReply* reply, std::string const& text)
{
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// The edge a resize starts from, by the page's name.
std::optional<GdkWindowEdge> window_edge(std::string const& name)
{
    auto const edge = json::match_variant<WindowEdge>(name, kWindowEdges);
    if (edge.is_error())
        return std::nullopt;
    switch (edge.value()) {
    case WindowEdge::N: return GDK_WINDOW_EDGE_NORTH;
    case WindowEdge::S: return GDK_WINDOW_EDGE_SOUTH;
    case WindowEdge::E: return GDK_WINDOW_EDGE_EAST;
    case WindowEdge::W: return GDK_WINDOW_EDGE_WEST;
    case WindowEdge::Ne: return GDK_WINDOW_EDGE_NORTH_EAST;
    case WindowEdge::Nw: return GDK_WINDOW_EDGE_NORTH_WEST;
    case WindowEdge::Se: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case WindowEdge::Sw: return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    return std::nullopt;
}

// The title bar and the edges the page draws: moving, resizing, minimising, maximising and
// closing its own window. A move or a resize starts while the page's mouse button is down, so
// the window manager takes the drag over.
// Answers whether the window is maximised afterwards as far as the shell knows (the window
// manager may still be carrying out the request).
void answer_window_control(Window& window, Json const& args, JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto* gtk_window = GTK_WINDOW(window.window);
    std::string const name = args.value("action", "");
    auto const read = json::match_variant<WindowAction>(name, kWindowActions);
    if (read.is_error()) {
        reply_error(reply, fmt::format("Unknown window action: {}", name));
        return;
    }
    auto const action = read.value();
    bool maximized = gtk_window_is_maximized(gtk_window);
    if (action == WindowAction::Drag || action == WindowAction::Resize) {
        auto const edge = window_edge(args.value("edge", ""));
        if (action == WindowAction::Resize && !edge) {
            reply_error(reply, fmt::format("Unknown window edge: {}", args.value("edge", "")));
            return;
        }
        GdkWindow* native = gtk_widget_get_window(window.window);
        GdkSeat* seat = native ? gdk_display_get_default_seat(gdk_window_get_display(native)) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) {
            reply_error(reply, "No pointer to move the window with");
            return;
        }
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        if (edge)
            gtk_window_begin_resize_drag(gtk_window, *edge, GDK_BUTTON_PRIMARY, x, y, x11_server_time(native));
        else
            gtk_window_begin_move_drag(gtk_window, GDK_BUTTON_PRIMARY, x, y, x11_server_time(native));
    } else if (action == WindowAction::Minimize) {
        gtk_window_iconify(gtk_window);
    } else if (action == WindowAction::ToggleMaximize) {
        if (maximized)
            gtk_window_unmaximize(gtk_window);
        else
            gtk_window_maximize(gtk_window);
        maximized = !maximized;
    } else if (action == WindowAction::Close) {
        // The same way as the window manager's close: the program decides (the main window hides).
        if (window.owner->config.on_close_requested)
            window.owner->config.on_close_requested(window.label);
    }
    JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), maximized);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
}

// The shell's own services on the bridge (the command handler never sees them).
void answer_shell_service(Window& window, Json const& message, JSCValue* value, WebKitScriptMessageReply* reply)
{
    if (message["shell"] == "window") {
        answer_window_control(window, message.value("args", Json::object()), value, reply);
        return;
    }
    if (message["shell"] != "pick_file") {
        reply_error(reply, "Unknown shell service");
        return;
    }
    if (*window.choosing_file) {
        reply_error(reply, "A file chooser is open already");
        return;
    }
    auto choice = parse_file_choice(message.value("args", Json::object()));
    if (!choice) {
        reply_error(reply, choice.error().message());
        return;
    }
    *window.choosing_file = true;
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    choose_file(GTK_WINDOW(window.window), *choice, [reply, context, open = window.choosing_file](std::optional<std::string> path) {
        *open = false;
        JSCValue* answer = path ? jsc_value_new_string(context, path->c_str()) : jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    auto* impl = window->owner;
    char const* uri = webkit_web_view_get_uri(window->view);
    // The web view itself says which page asks; a page of another origin never gets a command.
    if (!uri_has_our_scheme(uri)) {
        log::warn(kShellLogTarget, "Refused a command from {} in the window \"{}\"", uri ? uri : "(no page)",
            window->label);
        reply_error(reply, kNotOurPageText);
        return TRUE;
    }
    gchar* text = jsc_value_to_json(value, 0);
    auto parsed = json::parse(text ? text : "");
    g_free(text);
    if (parsed && parsed->is_object() && parsed->contains("shell")) {
        answer_shell_service(*window, *parsed, value, reply);
        return TRUE;
    }
    if (!parsed || !parsed->is_object() || !parsed->contains("command") || !(*parsed)["command"].is_string()) {
        reply_error(reply, "A command call needs a command name");
        return TRUE;
    }
    CommandCall call;
    call.name = (*parsed)["command"].get<std::string>();
    call.arguments = parsed->value("args", Json::object());
    call.window_label = window->label;
    if (!impl->config.commands) {
        reply_error(reply, fmt::format("Command {} not found", call.name));
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    auto pending = std::make_shared<Pending>(Pending { reply, context });
    // The handler may answer on any thread; the answer is handed to the main thread.
    impl->config.commands(std::move(call), [pending](Result<Json> result) {
        auto* boxed = new std::pair<std::shared_ptr<Pending>, Result<Json>>(pending, std::move(result));
        // Queued for the main thread whatever thread answers (never run in place).
        g_idle_add_full(G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& [pending, result] = *static_cast<std::pair<std::shared_ptr<Pending>, Result<Json>>*>(data);
                if (result) {
                    auto const dumped = result->dump(-1, ' ', false, Json::error_handler_t::replace);
                    JSCValue* answer = jsc_value_new_from_json(pending->context, dumped.c_str());
                    webkit_script_message_reply_return_value(pending->reply, answer);
                    g_object_unref(answer);
                } else {
                    reply_error(pending->reply, result.error().message());
                }
                webkit_script_message_reply_unref(pending->reply);
                g_object_unref(pending->context);
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::pair<std::shared_ptr<Pending>, Result<Json>>*>(data); });
    });
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    char const* uri = webkit_uri_request_get_uri(request);
    if (uri_has_our_scheme(uri) || (uri && std::string_view(uri) == "about:blank"))
        return FALSE;
    if (window->permitted_uri && uri && *window->permitted_uri == uri)
        return FALSE;
    log::warn(kShellLogTarget, "Blocked the window \"{}\" from leaving the application's pages for {}", window->label,
        uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    if (window->owner->config.on_close_requested)
        window->owner->config.on_close_requested(window->label);
    return TRUE;
}

gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE;
}

}

Result<void> WebWindows::create(WindowSpec const& spec)
{
    if (m_impl->find(spec.label))
        return Error::format("A window with the label \"{}\" exists already", spec.label);
    auto window = std::make_unique<Window>();
    window->label = spec.label;
    window->owner = m_impl.get();
    window->transparent = spec.transparent;
    window->keep_above = spec.always_on_top;

    WebKitWebContext* context = m_impl->context_for(spec.data_dir);
    window->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, kBridgeHandler, nullptr);
    g_signal_connect(window->content, "script-message-with-reply-received::korvid", G_CALLBACK(on_script_message),
        window.get());
    auto add_script = [&](char const* source) {
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->content, script);
        webkit_user_script_unref(script);
    };
    add_script(kBridgeScript);
    if (!m_impl->config.user_script.empty())
        add_script(m_impl->config.user_script.c_str());

    // Pages of our own are light: drawing them without GL spares each web process the GL
    // buffers (and, without a GPU, the software GL stack). A transparent page is the exception:
    // WebKit's software path blends each update over the last one and never clears what a
    // shape left behind, so a shrinking or vanishing shape stays on screen.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
        spec.transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // One web process per data folder keeps the memory of a second window small.
    if (auto related = m_impl->first_views.find(context); related != m_impl->first_views.end()) {
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->second,
            "user-content-manager", window->content, "settings", settings, nullptr));
    } else {
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
            "user-content-manager", window->content, "settings", settings, nullptr));
        m_impl->first_views.emplace(context, window->view);
    }
    g_object_unref(settings);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    if (spec.overlay_layer && GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window->window))) {
        if (!gtk_layer_is_supported()) {
            gtk_widget_destroy(window->window);
            g_object_unref(window->content);
            return Error::format("The compositor offers no layer-shell for the window \"{}\"", spec.label);
        }
        // Before the window is realized: the surface is made a layer surface when it is created.
        gtk_layer_init_for_window(gtk_window);
        gtk_layer_set_namespace(gtk_window, spec.label.c_str());
        gtk_layer_set_layer(gtk_window, GTK_LAYER_SHELL_LAYER_OVERLAY);
        gtk_layer_set_keyboard_mode(gtk_window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        gtk_layer_set_exclusive_zone(gtk_window, 0);
        window->layer_surface = true;
    }
    gtk_window_set_title(gtk_window, spec.title.c_str());
    gtk_window_set_default_size(gtk_window, spec.width, spec.height);
    if (!spec.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(window->view), spec.width, spec.height);
    gtk_window_set_resizable(gtk_window, spec.resizable);
    if (spec.min_size) {
        GdkGeometry geometry {};
        geometry.min_width = spec.min_size->first;
        geometry.min_height = spec.min_size->second;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gtk_window, spec.decorations);
    gtk_window_set_deletable(gtk_window, spec.closable);
    gtk_window_set_keep_above(gtk_window, spec.always_on_top);
    gtk_window_set_accept_focus(gtk_window, spec.focus);
    gtk_window_set_focus_on_map(gtk_window, spec.focus);
    gtk_window_set_skip_taskbar_hint(gtk_window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, spec.skip_taskbar);
    if (!spec.minimizable && !spec.maximizable)
        gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_role(gtk_window, spec.label.c_str());
    if (spec.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->window)))
            gtk_widget_set_visual(window->window, visual);
        gtk_widget_set_app_paintable(window->window, TRUE);
        gtk_style_context_add_class(gtk_widget_get_style_context(window->window), "korvid-transparent");
        GdkRGBA const clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(window->view, &clear);
    }
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));
    gtk_widget_realize(window->window);

    webkit_web_view_load_uri(window->view, asset_url(spec.page).c_str());
    if (spec.visible)
        gtk_widget_show(window->window);
    m_impl->windows.emplace(spec.label, std::move(window));
    return {};
}

bool WebWindows::has(std::string const& label) const
{
    return m_impl->find(label) != nullptr;
}

std::vector<std::string> WebWindows::labels() const
{
    std::vector<std::string> labels;
    for (auto const& [label, window] : m_impl->windows)
        labels.push_back(label);
    return labels;
}

Result<void> WebWindows::show(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    gtk_widget_show(window->window);
    return {};
}

Result<void> WebWindows::hide(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    gtk_widget_hide(window->window);
    return {};
}

namespace {

// A layer surface has no position of its own: the compositor holds it at the anchored edges of
// its monitor, the margins give the distance.
void place_layer_surface(GtkWindow* window, MonitorArea const& bounds)
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, bounds.x + bounds.width / 2, bounds.y + bounds.height / 2);
    if (!monitor)
        return;
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
    // A new monitor remaps a shown surface, and a web view does not draw the remapped one again.
    if (gtk_layer_get_monitor(window) != monitor)
        gtk_layer_set_monitor(window, monitor);
    bool const top = bounds.y + bounds.height / 2 < area.y + area.height / 2;
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, top);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, bounds.x - area.x));
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, top ? std::max(0, bounds.y - area.y) : 0);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM,
        top ? 0 : std::max(0, area.y + area.height - bounds.y - bounds.height));
}

}

Result<void> WebWindows::move_resize(std::string const& label, MonitorArea const& bounds)
{
    auto* window = TRY(m_impl->require(label));
    auto* gtk_window = GTK_WINDOW(window->window);
    // A fixed-size window takes its size request; the move needs no activation.
    gtk_widget_set_size_request(window->window, bounds.width, bounds.height);
    gtk_window_resize(gtk_window, bounds.width, bounds.height);
    if (window->layer_surface) {
        place_layer_surface(gtk_window, bounds);
        return {};
    }
    gtk_window_move(gtk_window, bounds.x, bounds.y);
    return {};
}

bool WebWindows::is_visible(std::string const& label) const
{
    auto* window = m_impl->find(label);
    return window && gtk_widget_get_visible(window->window);
}

Result<void> WebWindows::raise_above(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    gtk_window_set_keep_above(GTK_WINDOW(window->window), TRUE);
    if (GdkWindow* native = gtk_widget_get_window(window->window))
        gdk_window_raise(native);
    return {};
}

Result<void> WebWindows::unminimize(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    gtk_window_deiconify(GTK_WINDOW(window->window));
    return {};
}

Result<void> WebWindows::focus(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    // An event time from the X server, so window managers honour the request.
    GdkWindow* native = gtk_widget_get_window(window->window);
    guint32 const time = x11_server_time(native);
    gtk_window_present_with_time(GTK_WINDOW(window->window), time);
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
    return {};
}

Result<void> WebWindows::set_theme(std::string const& label, WindowTheme theme)
{
    TRY(m_impl->require(label));
    // GTK 3 keeps one light-or-dark preference for the whole application.
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return Error("The desktop settings are not available");
    if (!m_impl->initial_prefer_dark) {
        gboolean initial = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &initial, nullptr);
        m_impl->initial_prefer_dark = initial;
        if (!g_desktop_prefer_dark)
            g_desktop_prefer_dark = initial != FALSE;
    }
    gboolean const dark = theme == WindowTheme::System ? *m_impl->initial_prefer_dark : theme == WindowTheme::Dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    return {};
}

Result<void> WebWindows::set_effect(std::string const& label, WindowEffect effect)
{
    auto* window = TRY(m_impl->require(label));
    GtkStyleContext* style = gtk_widget_get_style_context(window->window);
    if (window->effect_class)
        gtk_style_context_remove_class(style, window->effect_class->c_str());
    window->effect_class.reset();
    if (effect == WindowEffect::None)
        return {};
    if (!supports_translucency())
        return Error("The desktop draws no translucent windows (no compositing manager)");
    window->effect_class = effect == WindowEffect::Mica ? "korvid-effect-mica" : "korvid-effect-acrylic";
    gtk_style_context_add_class(style, window->effect_class->c_str());
    return {};
}

Result<void> WebWindows::disable_browser_accelerators(std::string const& label)
{
    auto* window = TRY(m_impl->require(label));
    g_signal_connect(window->view, "context-menu", G_CALLBACK(suppress_context_menu), nullptr);
    return {};
}

bool WebWindows::supports_translucency() const
{
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

namespace {

std::string dispatch_script(std::string_view event, Json const& payload)
{
    auto const dump = [](Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    return fmt::format("window.__KORVID_DISPATCH__ && window.__KORVID_DISPATCH__({}, {});", dump(Json(std::string(event))),
        dump(payload));
}

void run_script(WebKitWebView* view, std::string const& script)
{
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
        nullptr);
}

}

void WebWindows::emit(std::string_view event, Json const& payload)
{
    auto const script = dispatch_script(event, payload);
    for (auto const& [label, window] : m_impl->windows) {
        if (uri_has_our_scheme(webkit_web_view_get_uri(window->view)))
            run_script(window->view, script);
    }
}

Result<void> WebWindows::emit_to(std::string const& label, std::string_view event, Json const& payload)
{
    auto* window = TRY(m_impl->require(label));
    if (uri_has_our_scheme(webkit_web_view_get_uri(window->view)))
        run_script(window->view, dispatch_script(event, payload));
    return {};
}

Result<void> WebWindows::navigate(std::string const& label, std::string const& uri)
{
    auto* window = TRY(m_impl->require(label));
    window->permitted_uri = uri;
    webkit_web_view_load_uri(window->view, uri.c_str());
    return {};
}

void WebWindows::evaluate(std::string const& label, std::string const& script, std::function<void(Result<std::string>)> done)
{
    auto* window = m_impl->find(label);
    if (!window) {
        done(Error::format("No window with the label \"{}\"", label));
        return;
    }
    auto* boxed = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> done(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                (*done)(Error(error ? error->message : "The script failed"));
                if (error)
                    g_error_free(error);
                return;
            }
            gchar* text = jsc_value_to_json(value, 0);
            std::string json = text ? text : "null";
            g_free(text);
            g_object_unref(value);
            (*done)(std::move(json));
        },
        boxed);
}

namespace {

bool native_window_state(GtkWidget* widget, GdkWindowState flag)
{
    GdkWindow* native = gtk_widget_get_window(widget);
    return native && (gdk_window_get_state(native) & flag) != 0;
}

}

Json WebWindows::describe() const
{
    Json list = Json::array();
    for (auto const& [label, window] : m_impl->windows) {
        GtkWindow* gtk_window = GTK_WINDOW(window->window);
        int width = 0;
        int height = 0;
        gtk_window_get_size(gtk_window, &width, &height);
        int x = 0;
        int y = 0;
        gtk_window_get_position(gtk_window, &x, &y);
        GdkVisual* visual = gtk_widget_get_visual(window->window);
        char const* uri = webkit_web_view_get_uri(window->view);
        list.push_back(Json {
            { "label", label },
            { "title", gtk_window_get_title(gtk_window) ? gtk_window_get_title(gtk_window) : "" },
            { "visible", bool(gtk_widget_get_visible(window->window)) },
            { "xid", x11_window_id(gtk_widget_get_window(window->window)) },
            { "x", x },
            { "y", y },
            { "width", width },
            { "height", height },
            { "decorated", bool(gtk_window_get_decorated(gtk_window)) },
            { "resizable", bool(gtk_window_get_resizable(gtk_window)) },
            { "active", bool(gtk_window_is_active(gtk_window)) },
            { "maximized", bool(gtk_window_is_maximized(gtk_window)) },
            { "iconified", native_window_state(window->window, GDK_WINDOW_STATE_ICONIFIED) },
            { "keep_above", window->keep_above },
            { "layer_surface", window->layer_surface },
            { "accept_focus", bool(gtk_window_get_accept_focus(gtk_window)) },
            { "skip_taskbar", bool(gtk_window_get_skip_taskbar_hint(gtk_window)) },
            { "rgba", visual && gdk_visual_get_depth(visual) == 32 },
            { "uri", uri ? uri : "" },
            { "page_title", webkit_web_view_get_title(window->view) ? webkit_web_view_get_title(window->view) : "" },
        });
    }
    return list;
}

}

// Xlib's macros (None, Status, ...) stay out of the code above.
#include <gdk/gdkx.h>

namespace korvid::shell {
namespace {

guint32 x11_server_time(GdkWindow* native)
{
    return native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
}

unsigned long x11_window_id(GdkWindow* native)
{
    return native && GDK_IS_X11_WINDOW(native) ? gdk_x11_window_get_xid(native) : 0;
}

}
}
