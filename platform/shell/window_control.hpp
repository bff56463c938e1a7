#pragma once

// The title bar's requests to the shell for the page's own window, as the page names them. The
// pages' bindings carry the same names (generated from these lists), so a request the shell does
// not know can only come from a page built against another core.

#include <array>
#include <optional>
#include <string_view>

namespace korvid::shell {

enum class WindowAction { Drag, Resize, Minimize, ToggleMaximize, Close, State };
// The edges a resize may start from.
enum class WindowEdge { N, S, E, W, Ne, Nw, Se, Sw };

template<typename E>
struct NamedValue {
    std::string_view name;
    E value;
};

inline constexpr std::array<NamedValue<WindowAction>, 6> kWindowActions { {
    { "drag", WindowAction::Drag },
    { "resize", WindowAction::Resize },
    { "minimize", WindowAction::Minimize },
    { "toggle_maximize", WindowAction::ToggleMaximize },
    { "close", WindowAction::Close },
    { "state", WindowAction::State },
} };

inline constexpr std::array<NamedValue<WindowEdge>, 8> kWindowEdges { {
    { "n", WindowEdge::N },
    { "s", WindowEdge::S },
    { "e", WindowEdge::E },
    { "w", WindowEdge::W },
    { "ne", WindowEdge::Ne },
    { "nw", WindowEdge::Nw },
    { "se", WindowEdge::Se },
    { "sw", WindowEdge::Sw },
} };

template<typename E, std::size_t N>
constexpr std::optional<E> value_named(std::array<NamedValue<E>, N> const& values, std::string_view name)
{
    for (auto const& entry : values) {
        if (entry.name == name)
            return entry.value;
    }
    return std::nullopt;
}

}
