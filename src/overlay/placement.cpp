/*
 * Pure geometry with no state: a size in logical pixels is scaled to physical ones and set against
 * a work area, and a point is looked up among monitor bounds. The monitor found by the lookup is
 * meant to be fed to the placement by the caller.
 */
#include "overlay/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvid::overlay {

namespace {

// Nearest integer, halves away from zero, saturating; a non-number is 0.
std::int32_t round_i32(double value)
{
    if (std::isnan(value))
        return 0;
    auto const rounded = std::round(value);
    if (rounded >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(rounded);
}

}

Placement place_overlay(PlacementInput const& in)
{
    // Both factors are clamped before they multiply: a pill of 150 with a text scale of 300 gives
    // 1.5 * 2.25 = 3.375.
    double k = std::clamp<double>(in.pill_size, 85, 150) / 100.0;
    if (in.text_scale)
        k *= std::min(2.25, std::max(1.0, *in.text_scale / 100.0));
    double const f = in.monitor.scale;
    auto const height = std::max<std::int32_t>(1, round_i32(in.size.height * k * f));
    auto const width = std::max<std::int32_t>(1, round_i32(in.size.width * k * f));
    auto const& area = in.monitor.work_area;
    Placement out;
    out.size_factor = k;
    out.bounds.x = round_i32(area.x + (double(area.width) - width) * 0.5);
    out.bounds.width = width;
    if (in.position == settings::OverlayPosition::Top) {
        out.bounds.y = round_i32(area.y + kTopMargin * f);
        out.bounds.height = height;
    } else {
        // The strip is added to the height and taken off the top, so the window ends at the work
        // area's bottom edge. With a compact size, all scales 1 and a work area 1040 high at y 0,
        // y is 972 and the height 68.
        out.bounds.y = round_i32(double(area.y) + area.height - height - kBottomStrip * f);
        out.bounds.height = height + round_i32(kBottomStrip * f);
    }
    return out;
}

std::optional<MonitorInfo> monitor_at(std::vector<MonitorInfo> const& monitors, std::int32_t x, std::int32_t y)
{
    for (auto const& monitor : monitors) {
        auto const& b = monitor.bounds;
        if (b.x <= x && x < b.x + b.width && b.y <= y && y < b.y + b.height)
            return monitor;
    }
    return std::nullopt;
}

}
