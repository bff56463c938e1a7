#pragma once

// The title bar's requests to the shell for the page's own window, as the page names them. The
// pages' bindings carry the same names (generated from these lists), so a request the shell does
// not know can only come from a page built against another core.

#include "utils/json_read.hpp"

namespace korvid::shell {

enum class WindowAction { Drag, Resize, Minimize, ToggleMaximize, Close, State };
// The edges a resize may start from.
enum class WindowEdge { N, S, E, W, Ne, Nw, Se, Sw };

inline constexpr json::VariantName<WindowAction> kWindowActions[] = {
    { "drag", WindowAction::Drag },
    { "resize", WindowAction::Resize },
    { "minimize", WindowAction::Minimize },
    { "toggle_maximize", WindowAction::ToggleMaximize },
    { "close", WindowAction::Close },
    { "state", WindowAction::State },
};

inline constexpr json::VariantName<WindowEdge> kWindowEdges[] = {
    { "n", WindowEdge::N },
    { "s", WindowEdge::S },
    { "e", WindowEdge::E },
    { "w", WindowEdge::W },
    { "ne", WindowEdge::Ne },
    { "nw", WindowEdge::Nw },
    { "se", WindowEdge::Se },
    { "sw", WindowEdge::Sw },
};

}
