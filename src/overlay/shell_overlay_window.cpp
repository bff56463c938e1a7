/*
 * Translates between the overlay's physical pixels and the shell's logical ones. Monitor areas and
 * the pointer are multiplied by a monitor's scale on the way in, and window bounds are divided by
 * it on the way out. The monitor list is fetched anew at each call, so a changed layout needs no
 * notice here.
 */
#include "overlay/shell_overlay_window.hpp"

#include <cmath>

namespace korvid::overlay {

shell::WindowSpec overlay_window_spec()
{
    shell::WindowSpec spec;
    spec.label = kOverlayLabel;
    spec.page = "src/overlay/index.html";
    spec.title = "Recording";
    spec.width = kCompactSize.width;
    spec.height = kCompactSize.height;
    spec.visible = false;
    spec.transparent = true;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.focus = false;
    spec.resizable = false;
    spec.minimizable = false;
    spec.maximizable = false;
    spec.closable = false;
    spec.skip_taskbar = true;
    spec.overlay_layer = true;
    return spec;
}

namespace {

// Origin and size are both multiplied: at scale 2 an area at x 1920, 1280 wide, becomes x 3840,
// 2560 wide.
Rect physical(shell::MonitorArea const& area, int scale)
{
    return { area.x * scale, area.y * scale, area.width * scale, area.height * scale };
}

MonitorInfo info(shell::MonitorDetails const& monitor)
{
    return { monitor.name, physical(monitor.geometry, monitor.scale), physical(monitor.workarea, monitor.scale),
        double(monitor.scale) };
}

}

std::vector<MonitorInfo> ShellOverlayWindow::monitors() const
{
    std::vector<MonitorInfo> out;
    for (auto const& monitor : shell::monitors())
        out.push_back(info(monitor));
    return out;
}

std::optional<std::pair<std::int32_t, std::int32_t>> ShellOverlayWindow::pointer() const
{
    auto const point = shell::pointer_position();
    if (!point)
        return std::nullopt;
    for (auto const& monitor : shell::monitors()) {
        auto const& g = monitor.geometry;
        // The right and bottom edges are excluded, so a point on the border of two adjacent
        // monitors takes the scale of the second.
        if (g.x <= point->first && point->first < g.x + g.width && g.y <= point->second && point->second < g.y + g.height)
            return std::pair { point->first * monitor.scale, point->second * monitor.scale };
    }
    // A point on no monitor has no scale to apply and is returned as it came.
    return point;
}

std::optional<MonitorInfo> ShellOverlayWindow::primary_monitor() const
{
    auto const all = shell::monitors();
    for (auto const& monitor : all) {
        if (monitor.primary)
            return info(monitor);
    }
    // Xvfb marks no monitor as primary: the first one.
    if (all.empty())
        return std::nullopt;
    return info(all.front());
}

Result<void> ShellOverlayWindow::set_bounds(Rect const& bounds)
{
    // The scale is that of the monitor holding the top left corner; a corner outside them all is
    // taken at scale 1.
    int scale = 1;
    for (auto const& monitor : shell::monitors()) {
        auto const area = physical(monitor.geometry, monitor.scale);
        if (area.x <= bounds.x && bounds.x < area.x + area.width && area.y <= bounds.y && bounds.y < area.y + area.height)
            scale = monitor.scale;
    }
    // Rounded to the nearest logical pixel, halves away from zero: 827 at scale 2 is 413.5 and
    // becomes 414.
    auto logical = [scale](std::int32_t v) { return int(std::lround(double(v) / scale)); };
    return m_windows.move_resize(m_label, { logical(bounds.x), logical(bounds.y), logical(bounds.width), logical(bounds.height) });
}

}
