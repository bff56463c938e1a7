#pragma once

// Where the recording overlay goes: centred in the work area of the monitor under the pointer,
// near its top or bottom edge, scaled by the pill size, the text scale and the monitor's scale.
// Everything here is in physical pixels; the window layer converts once at its boundary.

#include "settings/app_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvid::overlay {

struct Rect {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    std::int32_t width { 0 };
    std::int32_t height { 0 };
    bool operator==(Rect const&) const = default;
};

struct MonitorInfo {
    std::string name;
    Rect bounds;    // physical pixels
    Rect work_area; // physical pixels, without panels
    double scale { 1.0 };
    bool operator==(MonitorInfo const&) const = default;
};

struct OverlaySize {
    int width { 266 };
    int height { 50 };
    bool operator==(OverlaySize const&) const = default;
};

inline constexpr OverlaySize kCompactSize { 266, 50 };
inline constexpr OverlaySize kLargeSize { 400, 120 };
// The transparent strip below the pill in the bottom position, in logical pixels.
inline constexpr int kBottomStrip = 18;
inline constexpr int kTopMargin = 4;

struct PlacementInput {
    MonitorInfo monitor;
    OverlaySize size;
    std::uint16_t pill_size { 100 };        // percent, clamped to 85..150
    std::optional<double> text_scale;       // percent as the system reports it; none counts as 100
    settings::OverlayPosition position { settings::OverlayPosition::Bottom };
};

struct Placement {
    Rect bounds;
    double size_factor { 1.0 }; // pill size times text scale
};

Placement place_overlay(PlacementInput const&);

// The monitor whose bounds hold the point, else none.
std::optional<MonitorInfo> monitor_at(std::vector<MonitorInfo> const&, std::int32_t x, std::int32_t y);

}
