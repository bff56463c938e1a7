/*
 * Remembers which window and control had the focus at the start, brings them back to the front for
 * pasting, and can then return to the window that was active in between. The expected order is
 * remember_start_window, return_to_start_window, the paste, then return_after_paste. The two
 * remembered values are process-wide, each behind its own mutex, and no function holds both locks
 * at once.
 */
#include "korvid/focus/focus.hpp"
#include "settings/settings_store.hpp"
#include "utils/logging.hpp"

#include <mutex>
#include <thread>

namespace korvid::focus {

namespace {

std::mutex g_start_lock;
std::optional<StartWindow> g_start_window;
std::mutex g_return_lock;
std::optional<WindowId> g_return_window;

std::string describe(std::optional<StartWindow> const& start)
{
    if (!start)
        return "None";
    return fmt::format("Some(StartWindow {{ window: 0x{:x}, control: {} }})", start->window,
        start->control ? fmt::format("0x{:x}", *start->control) : std::string("null"));
}

}

std::optional<StartWindow> start_window()
{
    std::lock_guard lock(g_start_lock);
    return g_start_window;
}

void set_start_window(std::optional<StartWindow> value)
{
    std::lock_guard lock(g_start_lock);
    g_start_window = value;
}

std::optional<WindowId> return_window()
{
    std::lock_guard lock(g_return_lock);
    return g_return_window;
}

// Reads and clears under one lock, so a stored window is handed out at most once.
std::optional<WindowId> take_return_window()
{
    std::lock_guard lock(g_return_lock);
    return std::exchange(g_return_window, std::nullopt);
}

// First is the switch for going to the start field, second the one for returning afterwards. Both
// are bool, so a mix-up would still compile.
std::pair<bool, bool> focus_settings(clipboard::TextOutput const& app)
{
    auto const s = settings::get_settings(*app.settings);
    return { s.korvid.paste_into_start_field, s.korvid.return_after_paste };
}

void remember_start_window(clipboard::TextOutput const& app)
{
    std::optional<StartWindow> start;
    if (auto window = app.windows->active_window())
        start = StartWindow { *window, app.windows->focused_control(*window) };
    // Without an active window this stores an empty value, which also drops the previous start.
    // The return window is cleared as well, so a leftover cannot steer the next return.
    set_start_window(start);
    log::debug(kLogTarget, "Korvid: Start-Textfeld gemerkt: {}", describe(start));
    (void)take_return_window();
}

void return_to_start_window(clipboard::TextOutput const& app)
{
    if (!focus_settings(app).first)
        return;
    auto const start = start_window();
    if (!start)
        return;
    auto const current = app.windows->active_window();
    // An empty `current` differs from any window, so activation is still tried when no window is
    // active.
    if (current == start->window)
        return;
    if (!app.windows->exists(start->window)) {
        log::debug(kLogTarget, "Korvid: Start-Fenster gibt es nicht mehr, füge im aktuellen Fenster ein");
        return;
    }
    // Recorded before activation changes the active window. Only the first one is kept, so a
    // second call before the return does not overwrite where the user was.
    if (current) {
        std::lock_guard lock(g_return_lock);
        if (!g_return_window)
            g_return_window = *current;
    }
    bool const ok = activate_window(app, start->window, start->control);
    log::debug(kLogTarget, "Korvid: zurück ins Start-Fenster: {}", ok ? "ok" : "fehlgeschlagen");
}

void return_after_paste(clipboard::TextOutput const& app)
{
    // Taken before the other checks, so the value is used up even when returning is switched off
    // or the window has gone.
    auto const window = take_return_window();
    if (!window || !focus_settings(app).second || !app.windows->exists(*window))
        return;
    std::this_thread::sleep_for(kReturnAfterPasteDelay);
    (void)activate_window(app, *window, std::nullopt);
}

// Blocks the calling thread while it polls. The result tells only whether the window came to the
// front, not whether the control got the focus.
bool activate_window(clipboard::TextOutput const& app, WindowId window, std::optional<WindowId> control)
{
    auto& windows = *app.windows;
    if (!windows.exists(window))
        return false;
    // Activation goes through the window manager, which answers in its own time; the field is
    // focused once the window is in front, or the manager's own focus change would undo it.
    windows.request_activation(window);
    auto const deadline = std::chrono::steady_clock::now() + kActivationWait;
    while (windows.active_window() != window && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kActivationPoll);
    // The loop ends on success or on timeout, so the window is asked for once more.
    if (windows.active_window() != window)
        return false;
    // A control that has gone or is not inside this window is ignored, and the window alone is
    // activated.
    bool const focus_control = control && windows.exists(*control) && windows.contains(window, *control);
    // The manager may hand the focus to the window itself a moment later; the field is given it
    // back until the settle time is over.
    auto const settled = std::chrono::steady_clock::now() + kActivationSettle;
    // The body runs at least once, so the control is checked even with a settle time of zero. The
    // focus is set only where it differs.
    do {
        if (focus_control && windows.focused_control(window) != control)
            windows.set_keyboard_focus(*control);
        std::this_thread::sleep_for(kActivationPoll);
    } while (std::chrono::steady_clock::now() < settled);
    return true;
}

}
