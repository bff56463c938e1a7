#pragma once

// Which application the user is dictating into: the program's file name and the window title
// of the window in front. Never fails: what cannot be read is an empty text.

#include "clipboard/text_output.hpp"

#include <string>

namespace korvid::app_context {

struct AppContext {
    std::string process_name;
    std::string window_title;
    bool operator==(AppContext const&) const = default;
};

AppContext foreground_app(clipboard::TextOutput const&);

// Whether the window in front is a terminal, by the person's application rules and the built-in
// program names. Terminals paste with their own keys, from PRIMARY where they are like xterm,
// and take Control+C as an interrupt.
bool foreground_is_terminal(clipboard::TextOutput const&);

// The last component of a program path, split at both '/' and '\'.
std::string image_file_name(std::string const& path);

}
