// The script bridge: commands and shell services from the pages, events and scripts into them.

#include "shell/command_call.hpp"
#include "shell/file_chooser.hpp"
#include "shell/linux_web_windows_parts.hpp"
#include "utils/logging.hpp"

namespace korvid::shell {

namespace {

using Window = WebWindows::Window;

// Carries JSON between the pages and the application in both directions. A page calls a function
// of the injected object, its message reaches on_script_message, and that either lets
// answer_shell_service handle it or passes a CommandCall to the configured handler, whose answer
// settles the page's promise. The other way, emit and emit_to build a script that calls the page's
// dispatcher, while evaluate runs a given script and hands back its result. WebKit and GTK are
// used on the main thread, so answers from other threads are queued to it.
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

// The shell's own services on the bridge (the command handler never sees them).
void answer_shell_service(Window& window, Json const& message, JSCValue* value, WebKitScriptMessageReply* reply)
{
    // The caller has checked that the "shell" key exists, which the const operator[] requires.
    if (message["shell"] == "window") {
        answer_window_control(window, message.value("args", Json::object()), value, reply);
        return;
    }
    if (message["shell"] != "pick_file") {
        reply_error(reply, "Unknown shell service");
        return;
    }
    // One chooser per window: the flag is set just before the dialog opens and cleared when its
    // callback runs. A request that fails to parse returns before the flag is set, so it does not
    // block the next one.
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
    // The answer comes after this function has returned, so the reply and the script context are
    // held until then. The callback drops both references.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    // The callback captures the shared flag, not the window.
    choose_file(GTK_WINDOW(window.window), *choice, [reply, context, open = window.choosing_file](std::optional<std::string> path) {
        *open = false;
        // Without a path the page's promise resolves to null; it is not rejected.
        JSCValue* answer = path ? jsc_value_new_string(context, path->c_str()) : jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    // Each way out returns TRUE, which tells WebKit that the message is handled and that the reply
    // is given here or will follow later.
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
    // A value without a JSON form, such as undefined, gives no text; the empty string then fails
    // to parse and ends in the error reply below.
    auto parsed = json::parse(text ? text : "");
    g_free(text);
    // Checked before "command", so a message that carries both keys goes to the shell service.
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
    // The label comes from the window that received the message, not from the message, so a page
    // cannot speak for another window.
    call.window_label = window->label;
    if (!impl->config.commands) {
        reply_error(reply, fmt::format("Command {} not found", call.name));
        return TRUE;
    }
    // Held for the handler's answer, which may come much later. The references are dropped in the
    // queued callback alone, so the handler has to answer exactly once: without an answer the
    // promise stays open, and a second one would release them again.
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
        // GLib passes a single pointer, so the references and the result travel in one heap
        // object. The destroy function given to g_idle_add_full deletes it after the callback has
        // run.
        auto* boxed = new std::pair<std::shared_ptr<Pending>, Result<Json>>(pending, std::move(result));
        // Queued for the main thread whatever thread answers (never run in place).
        g_idle_add_full(G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& [pending, result] = *static_cast<std::pair<std::shared_ptr<Pending>, Result<Json>>*>(data);
                if (result) {
                    // Invalid UTF-8 is replaced, because the default mode of dump throws, and an
                    // exception must not pass through GLib's main loop.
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

std::string dispatch_script(std::string_view event, Json const& payload)
{
    // Both arguments are written as JSON, so quotes and line breaks in them cannot end the call
    // early: the event "saved" with {"id":7} becomes ("saved", {"id":7}). The test in front makes
    // the script do nothing in a document that has no dispatcher.
    auto const dump = [](Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    return fmt::format("window.__KORVID_DISPATCH__ && window.__KORVID_DISPATCH__({}, {});", dump(Json(std::string(event))),
        dump(payload));
}

void run_script(WebKitWebView* view, std::string const& script)
{
    // No callback is given, so the script's result and its exceptions are dropped; evaluate is the
    // way to get them.
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
        nullptr);
}

}

void reply_error(WebKitScriptMessageReply* reply, std::string const& text)
{
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

void attach_script_bridge(WebWindows::Window& window, std::string const& user_script)
{
    // The view takes the content manager when it is constructed, so this function has to run
    // before the view is made.
    window.content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content, kBridgeHandler, nullptr);
    // The part after "::" must equal kBridgeHandler and the name the page script looks up, or no
    // message arrives. The window's address is kept as callback data, so the Window must not move.
    g_signal_connect(window.content, "script-message-with-reply-received::korvid", G_CALLBACK(on_script_message),
        &window);
    auto add_script = [&](char const* source) {
        // Injected at document start, so the bridge exists before the page's own scripts run.
        // Embedded frames do not get it.
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window.content, script);
        webkit_user_script_unref(script);
    };
    // Goes in before the user script, which can therefore already use the bridge.
    add_script(kBridgeScript);
    if (!user_script.empty())
        add_script(user_script.c_str());
}

void WebWindows::emit(std::string_view event, Json const& payload)
{
    auto const script = dispatch_script(event, payload);
    for (auto const& [label, window] : m_impl->windows) {
        // A window that currently shows another origin is skipped, so the payload does not reach a
        // foreign page.
        if (uri_has_our_scheme(webkit_web_view_get_uri(window->view)))
            run_script(window->view, script);
    }
}

Result<void> WebWindows::emit_to(std::string const& label, std::string_view event, Json const& payload)
{
    auto* window = TRY(m_impl->require(label));
    // An unknown label is an error, but a window on a foreign page is passed over and the call
    // still succeeds.
    if (uri_has_our_scheme(webkit_web_view_get_uri(window->view)))
        run_script(window->view, dispatch_script(event, payload));
    return {};
}

void WebWindows::evaluate(std::string const& label, std::string const& script, std::function<void(Result<std::string>)> done)
{
    auto* window = m_impl->find(label);
    if (!window) {
        done(Error::format("No window with the label \"{}\"", label));
        return;
    }
    // The callback has to outlive this call and pass through a plain pointer. The unique_ptr in
    // the completion function takes it back, so it is freed on every way out.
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
            // A script that ends in undefined has no JSON form and is reported as "null".
            std::string json = text ? text : "null";
            g_free(text);
            g_object_unref(value);
            (*done)(std::move(json));
        },
        boxed);
}

}
