#pragma once

// Keeps launch at login in line with the setting `autostart_enabled`: asked every time, also
// when the registration already matches, so a change made outside the program is undone.

#include "shell/launch_at_login.hpp"

namespace korvid::autostart {

inline constexpr char kLogTarget[] = "korvid_app_lib::autostart";

// A failure is a warning in the log and nothing more. The service must exist.
void apply_autostart_setting(shell::LaunchAtLogin const*, bool enabled);

}
