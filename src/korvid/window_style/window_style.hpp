#pragma once

// The main window's backdrop, light or dark theme and web-view shortcuts. On Linux a
// translucent backdrop needs a compositing manager (an RGBA visual is drawn through); Mica and
// Acrylic become two translucent backdrops, and without compositing every choice is "none".

#include "korvid/settings/korvid_settings.hpp"
#include "settings/app_settings.hpp"
#include "shell/web_windows.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"
#include "utils/main_thread.hpp"

#include <atomic>

namespace korvid::window_style {

using settings::Translucency;

inline constexpr char kLogTarget[] = "korvid_app_lib::korvid::window_style";
inline constexpr char kThemeLogTarget[] = "korvid_app_lib::shortcut";
inline constexpr char kMainWindowMissing[] = "Hauptfenster nicht gefunden";

// 0 none, 1 Mica, 2 Acrylic (acrylic and clear share it).
std::uint8_t effect_mode(Translucency);

// Applies the backdrop of `translucency` to the window `label`; a repeat of the last applied
// mode changes nothing. Any thread.
void apply_window_style(utils::MainThread&, shell::WebWindows&, std::string const& label, Translucency);
// Light, dark or the desktop's own theme for "main"; nothing when it does not exist. Any thread.
void apply_window_theme(utils::MainThread&, shell::WebWindows&, settings::Theme);
// Turns off the web view's own reload, back and inspect shortcuts and menu. Any thread.
void disable_browser_accelerators(utils::MainThread&, shell::WebWindows&, std::string const& label);

// {"custom_title_bar": true, "supports_translucency": ..., "transparency_effects": true}.
Json korvid_window_info(utils::MainThread&, shell::WebWindows&);
Result<void> korvid_set_translucency(utils::MainThread&, shell::WebWindows&, Translucency);
// Linux desktops have no one page for transparency settings: always an error text.
Result<void> korvid_open_transparency_settings();

}
