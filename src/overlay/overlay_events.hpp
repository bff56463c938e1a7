#pragma once

// What the overlay page is told: the mode a show request puts it in, and the main window's
// appearance of the pill.

#include "utils/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvid::overlay {

// Values are declared in the order of their stored names.
enum class OverlayMode { Recording, Streaming, Transcribing, Processing, Notice, LiveNotice };

// "recording", "streaming", "transcribing", "processing", "notice", "live_notice".
constexpr std::string_view stored_name(OverlayMode mode)
{
    switch (mode) {
    case OverlayMode::Recording: return "recording";
    case OverlayMode::Streaming: return "streaming";
    case OverlayMode::Transcribing: return "transcribing";
    case OverlayMode::Processing: return "processing";
    case OverlayMode::Notice: return "notice";
    case OverlayMode::LiveNotice: return "live_notice";
    }
    return "recording";
}

// The live modes use the large card, which has room for the live text.
constexpr bool is_live(OverlayMode mode) { return mode == OverlayMode::Streaming || mode == OverlayMode::LiveNotice; }

// The pill's size as the main window's appearance settings give it; absent until they are read.
struct OverlayAppearance {
    std::optional<std::uint16_t> pill_size; // percent
};

// Its field list (utils/record_fields.hpp).
#define KORVID_OVERLAY_APPEARANCE_FIELDS(FIELD) \
    FIELD(pill_size, ::korvid::from_json<std::optional<std::uint16_t>>, optional)

Json to_json(OverlayAppearance const&);

}
