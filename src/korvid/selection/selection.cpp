#include "korvid/selection/selection.hpp"
#include "korvid/app_context/app_context.hpp"
#include "korvid/clipboard_snapshot/clipboard_snapshot.hpp"
#include "korvid/focus/focus.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <X11/keysym.h>

#include <thread>

namespace korvid::selection {

using platform::input::KeyDirection;

void send_copy_chord(clipboard::TextOutput const& app, clipboard::input::Reply reply)
{
    auto locked = clipboard::input::lock_input(app);
    if (!locked) {
        reply.send(std::move(locked).error());
        return;
    }
    auto& simulator = **locked;
    // The user may still hold the shortcut's modifiers; both sides of each are let go, and
    // what the user still holds afterwards is put back.
    platform::input::OutputScope scope(simulator);
    for (auto key : { XK_Alt_L, XK_Alt_R, XK_Shift_L, XK_Shift_R, XK_Super_L, XK_Super_R, XK_Control_L, XK_Control_R })
        (void)simulator.key(key, KeyDirection::Release);
    if (auto pressed = simulator.key(XK_Control_L, KeyDirection::Press); !pressed) {
        reply.send(Error::format("Strg drücken fehlgeschlagen: {}", pressed.error().message()));
        return;
    }
    auto const clicked = simulator.key(XK_c, KeyDirection::Click);
    std::this_thread::sleep_for(kCopyHold);
    (void)simulator.key(XK_Control_L, KeyDirection::Release);
    if (!clicked) {
        simulator.release_all();
        reply.send(Error::format("C drücken fehlgeschlagen: {}", clicked.error().message()));
        return;
    }
    reply.send(Result<void> {});
}

namespace {

// The text counts when it holds more than white space; the line says which it was.
std::optional<std::string> usable(std::optional<std::string> text)
{
    if (text && utils::trim_unicode_white_space(*text).empty())
        text.reset();
    log::debug(kLogTarget, "Command Mode: Markierung {}", text ? "gefunden" : "leer");
    return text;
}

}

std::optional<std::string> copy_selection(clipboard::TextOutput const& app)
{
    focus::return_to_start_window(app);
    // A terminal takes Control+C as an interrupt for the program it runs; what is marked in it
    // is the PRIMARY selection, read as it is.
    if (app_context::foreground_is_terminal(app)) {
        log::debug(kLogTarget, "Command Mode: Terminal, Markierung aus PRIMARY");
        std::optional<std::string> text;
        if (auto read = app.clipboard->read_text(platform::clipboard::Selection::Primary))
            text = std::move(read).value();
        return usable(std::move(text));
    }
    // A road that asks the desktop's permission first asks it here, off the main thread.
    if (app.input)
        if (auto ready = app.input->prepare({ app_context::foreground_app(app).process_name, false }); !ready) {
            log::debug(kLogTarget, "Command Mode: Kopieren fehlgeschlagen: {}", ready.error().message());
            return std::nullopt;
        }
    auto snapshot = clipboard_snapshot::capture(app);
    auto const before = app.clipboard->sequence_number();

    auto const copied = clipboard::input::run_input_on_main_thread(*app.main_thread,
        [app](clipboard::input::Reply reply) { send_copy_chord(app, std::move(reply)); });
    if (!copied) {
        log::debug(kLogTarget, "Command Mode: Kopieren fehlgeschlagen: {}", copied.error().message());
        return std::nullopt;
    }

    auto const deadline = std::chrono::steady_clock::now() + kChangeLimit;
    bool changed = false;
    while (!changed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kChangePoll);
        changed = app.clipboard->sequence_number() != before;
    }
    if (!changed) {
        log::debug(kLogTarget, "Command Mode: Markierung {}", "leer");
        return std::nullopt;
    }

    std::this_thread::sleep_for(kReadDelay);
    auto read = app.clipboard->read_text();
    std::optional<std::string> text;
    if (read)
        text = std::move(read).value();

    if (!snapshot)
        log::debug(kLogTarget, "Command Mode: keine Sicherung, Zwischenablage bleibt wie kopiert");
    else
        clipboard_snapshot::restore(app, std::move(*snapshot));

    return usable(std::move(text));
}

}
