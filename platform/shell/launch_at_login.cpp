/*
 * Builds the text of one autostart entry and writes, removes or looks for its file. The file's
 * existence is the whole state: nothing is cached, and the path is worked out from the environment
 * on each call, so enable, disable and is_enabled agree as long as those variables stay the same.
 */
#include "shell/launch_at_login.hpp"

#include "shell/store.hpp"

#include <cstdlib>

namespace korvid::shell {

namespace fs = std::filesystem;

// Works in two passes, because a reader undoes the string escapes before the quoting. The path
// /opt/a $b first becomes "/opt/a \$b" and is then written as "/opt/a \\$b".
std::string desktop_exec_argument(std::string_view argument)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted too, or it would vanish from the command line.
    bool const quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string quoted;
    if (quote)
        quoted += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        quoted += c;
    }
    if (quote)
        quoted += '"';
    // Then the field codes, then the escapes of every string value in the file.
    std::string text;
    for (char c : quoted) {
        switch (c) {
        case '%': text += "%%"; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        default: text += c;
        }
    }
    return text;
}

LaunchAtLogin::LaunchAtLogin(std::string app_id, std::string display_name, fs::path executable)
    : m_app_id(std::move(app_id))
    , m_display_name(std::move(display_name))
    , m_executable(std::move(executable))
{
}

fs::path LaunchAtLogin::entry_path() const
{
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored like an empty one, and HOME decides.
    if (char const* home = std::getenv("XDG_CONFIG_HOME"); home && *home && fs::path(home).is_absolute())
        config = home;
    else if (char const* user_home = std::getenv("HOME"); user_home && *user_home)
        config = fs::path(user_home) / ".config";
    else
        config = fs::path("/tmp");
    return config / "autostart" / (m_app_id + ".desktop");
}

std::string LaunchAtLogin::entry_text() const
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + m_display_name + "\n"
           "Exec=" + desktop_exec_argument(m_executable.string()) + "\n"
           "Icon=" + m_app_id + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void> LaunchAtLogin::enable() const
{
    return write_file_atomically(entry_path(), entry_text());
}

Result<void> LaunchAtLogin::disable() const
{
    std::error_code error;
    // Removing a missing file sets no error, so disabling twice succeeds.
    fs::remove(entry_path(), error);
    if (error)
        return Error::format("Could not remove {}: {}", entry_path().string(), error.message());
    return {};
}

bool LaunchAtLogin::is_enabled() const
{
    std::error_code error;
    // A failed lookup counts as not enabled.
    return fs::exists(entry_path(), error);
}

}
