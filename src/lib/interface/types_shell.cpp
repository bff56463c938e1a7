// The shell bridge's own requests, which travel beside the commands: the title bar's window
// control. Their stored values are the shell's own lists, so the page and the shell read one.

#include "lib/interface/types.hpp"
#include "shell/window_control.hpp"

namespace korvid::interface::types {

using namespace notation;

namespace {

template<typename E, std::size_t N>
TypeBody names_of(json::VariantName<E> const (&values)[N])
{
    std::vector<VariantDescription> variants;
    for (auto const& entry : values)
        variants.push_back(value(std::string(entry.name)));
    return plain_strings(std::move(variants));
}

}

TypeRef window_action(TypeMap& map)
{
    return map.define({ "WindowAction", "platform/shell",
                          " The title bar's request for its own window; \"state\" only asks whether it is maximised." },
        [](TypeMap&) { return names_of(shell::kWindowActions); });
}

TypeRef window_edge(TypeMap& map)
{
    return map.define({ "WindowEdge", "platform/shell", " The edge or corner a resize starts from." },
        [](TypeMap&) { return names_of(shell::kWindowEdges); });
}

}
