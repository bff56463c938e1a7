#pragma once

// The overlay window on the shell's web windows. GDK speaks in logical pixels with an integer
// scale per monitor; the overlay works in physical pixels, so this is the one place that
// converts between the two.

#include "overlay/recording_overlay.hpp"
#include "shell/web_windows.hpp"

namespace korvid::overlay {

// The overlay window as it is created: hidden, transparent, undecorated, above every window,
// never focused and not in the taskbar; in a Wayland session a layer surface of the overlay layer
// where the compositor has layer-shell, and no window where it has none (the tray shows the state).
shell::WindowSpec overlay_window_spec();

class ShellOverlayWindow final : public OverlayWindow {
public:
    explicit ShellOverlayWindow(shell::WebWindows& windows, std::string label = kOverlayLabel)
        : m_windows(windows), m_label(std::move(label)) { }

    bool exists() const override { return m_windows.has(m_label); }
    std::vector<MonitorInfo> monitors() const override;
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer() const override;
    std::optional<MonitorInfo> primary_monitor() const override;
    Result<void> set_bounds(Rect const&) override;
    Result<void> show() override { return m_windows.show(m_label); }
    Result<void> hide() override { return m_windows.hide(m_label); }
    bool visible() const override { return m_windows.is_visible(m_label); }
    void keep_on_top() override { (void)m_windows.raise_above(m_label); }
    Result<void> emit_to_overlay(std::string_view event, Json const& payload) override
    {
        return m_windows.emit_to(m_label, event, payload);
    }
    void emit_to_all(std::string_view event, Json const& payload) override { m_windows.emit(event, payload); }

private:
    shell::WebWindows& m_windows;
    std::string m_label;
};

}
