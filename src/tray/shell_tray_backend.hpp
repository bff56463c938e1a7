#pragma once

// The tray's menu and icon through the shell's tray back end (AppIndicator). A desktop tray
// there has no left-click action, so the menu's first entry, the version, opens the main window.

#include "shell/tray.hpp"
#include "tray/tray_controller.hpp"

namespace korvid::tray {

// The shell's form of a menu built as data.
std::vector<shell::TrayMenuItem> shell_menu(TrayMenu const&);

class ShellTrayBackend final : public TrayBackend {
public:
    explicit ShellTrayBackend(shell::Tray& tray) : m_tray(tray) { }
    Result<void> set_icon(TrayImage const&) override;
    Result<void> set_menu(TrayMenu const&) override;
    Result<void> set_tooltip(std::string const&) override;
    Result<void> set_visible(bool) override;

private:
    shell::Tray& m_tray;
};

}
