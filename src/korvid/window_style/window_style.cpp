/*
 * Sets backdrop, theme and web-view shortcuts of windows by handing each window call to the main
 * thread. Most functions wait there for the outcome, while turning off the shortcuts is only
 * queued. The backdrop mode applied last is kept in one process-wide atomic, which lets
 * apply_window_style drop repeats before it touches the window.
 */
#include "korvid/window_style/window_style.hpp"

#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace korvid::window_style {

namespace {

// Lies outside the 0 to 2 that effect_mode returns, so the first choice is applied even when it is
// "off".
constexpr std::uint8_t kNoModeYet = 0xff;
std::atomic<std::uint8_t> g_last_applied_mode { kNoModeYet };

bool supports_translucency(utils::MainThread& main, shell::WebWindows& windows)
{
    auto supported = utils::run_on_main(main, [&windows] { return windows.supports_translucency(); });
    // A call that brings back no answer from the main thread counts as no support.
    return supported && *supported;
}

}

std::uint8_t effect_mode(Translucency translucency)
{
    switch (translucency) {
    case Translucency::Off: return 0;
    case Translucency::Mica: return 1;
    case Translucency::Acrylic:
    case Translucency::Clear: return 2;
    }
    // Reached only by a value outside the enumeration, which then means no backdrop.
    return 0;
}

void apply_window_style(utils::MainThread& main, shell::WebWindows& windows, std::string const& label,
    Translucency translucency)
{
    if (!supports_translucency(main, windows)) {
        (void)utils::run_on_main(main, [&] { (void)windows.set_effect(label, shell::WindowEffect::None); });
        return;
    }
    auto const mode = effect_mode(translucency);
    // Storing and comparing are one atomic step, so of two threads bringing the same new mode just
    // one goes on. Acrylic and Clear are both 2, so a change between them ends here.
    if (g_last_applied_mode.exchange(mode) == mode)
        return;
    auto const effect = mode == 0 ? shell::WindowEffect::None
        : mode == 1             ? shell::WindowEffect::Mica
                                : shell::WindowEffect::Acrylic;
    (void)utils::run_on_main(main, [&] {
        (void)windows.set_effect(label, shell::WindowEffect::None);
        // The old effect has already been cleared above, so mode 0 needs nothing more.
        if (effect == shell::WindowEffect::None)
            return;
        if (auto set = windows.set_effect(label, effect); !set)
            log::warn(kLogTarget, "Korvid: Fenstereffekt nicht gesetzt: {}", set.error().message());
    });
}

void apply_window_theme(utils::MainThread& main, shell::WebWindows& windows, settings::Theme theme)
{
    (void)utils::run_on_main(main, [&] {
        if (!windows.has("main"))
            return;
        // Any theme other than light or dark follows the desktop.
        auto const window_theme = theme == settings::Theme::Light ? shell::WindowTheme::Light
            : theme == settings::Theme::Dark                      ? shell::WindowTheme::Dark
                                                                  : shell::WindowTheme::System;
        if (auto set = windows.set_theme("main", window_theme); !set)
            log::warn(kThemeLogTarget, "Failed to apply window theme: {}", set.error().message());
    });
}

void disable_browser_accelerators(utils::MainThread& main, shell::WebWindows& windows, std::string const& label)
{
    // The queued call may run after this function has returned, so the label is copied; the
    // windows are held by reference and must outlive it.
    main.post([&windows, label] {
        if (auto done = windows.disable_browser_accelerators(label); !done)
            log::warn("korvid_app_lib", "Failed to disable the web view's browser accelerators: {}", done.error().message());
    });
}

Json korvid_window_info(utils::MainThread& main, shell::WebWindows& windows)
{
    // GTK desktops have no system-wide transparency switch of their own.
    return Json { { "custom_title_bar", true }, { "supports_translucency", supports_translucency(main, windows) },
        { "transparency_effects", true } };
}

Result<void> korvid_set_translucency(utils::MainThread& main, shell::WebWindows& windows, Translucency translucency)
{
    // The window is checked first so that the caller gets an error text when it is missing. An
    // effect that fails later is only logged, and the result is still a success.
    auto const found = utils::run_on_main(main, [&windows] { return windows.has("main"); });
    if (!found || !*found)
        return Error(kMainWindowMissing);
    apply_window_style(main, windows, "main", translucency);
    return {};
}

Result<void> korvid_open_transparency_settings()
{
    return Error("This desktop has no system settings page for transparency effects");
}

}
