#pragma once

// Launch at login through an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/<id>.desktop"
// (~/.config when the variable is unset) that starts the executable without arguments.

#include "utils/result.hpp"

#include <filesystem>
#include <string>

namespace korvid::shell {

class LaunchAtLogin {
public:
    LaunchAtLogin(std::string app_id, std::string display_name, std::filesystem::path executable);

    // Writes the entry (replacing any older one).
    Result<void> enable() const;
    // Removes the entry; success when there is none.
    Result<void> disable() const;
    bool is_enabled() const;

    std::filesystem::path entry_path() const;
    std::string entry_text() const;

private:
    std::string m_app_id;
    std::string m_display_name;
    std::filesystem::path m_executable;
};

// One argument of an Exec key, quoted and escaped by the desktop-entry rules, so a path with
// spaces, quotes, "$" or "%" starts exactly that file.
std::string desktop_exec_argument(std::string_view argument);

}
