#pragma once

// The application that receives a dictation, and its category: the person's own rules first,
// then the built-in program names, then words in the window title. The start of a dictation
// remembers the target, so a clean-up that runs after a window switch still uses it.

#include "korvid/settings/korvid_settings.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::cleanup {

using settings::AppCategory;
using settings::AppRule;

// The foreground application as the focus layer reports it: the program file name (the
// executable's base name, or the window class) and the window title.
struct TargetApp {
    std::string file_name;
    std::string title;
    bool operator==(TargetApp const&) const = default;
};

// Where the current foreground application comes from when nothing is remembered.
using ForegroundApp = std::function<TargetApp()>;

void remember_target_app(TargetApp const&);
// The remembered target; without one, `foreground` (or an empty context when none is given).
TargetApp app_context_for_prompt(ForegroundApp const& foreground);
// Forgets the remembered target (tests).
void forget_target_app();

AppCategory match_app_rule_category(TargetApp const&, std::vector<AppRule> const& rules);

// The program file name less one trailing ".exe".
std::string app_display_name(std::string_view file_name);

}
