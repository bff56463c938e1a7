#pragma once

// The meeting point of the web views and the command layer: the shell's script-message bridge
// turns a page's call into a `CommandCall` and hands it to one `CommandHandler` (the command
// dispatcher); the reply goes back to the page that asked.

#include "utils/json.hpp"
#include "utils/result.hpp"

#include <functional>
#include <string>

namespace korvid::shell {

struct CommandCall {
    std::string name;         // the command's name, "get_app_settings"
    Json arguments;           // the page's argument object, keys in camelCase
    std::string window_label; // the calling window ("main", "recording_overlay", ...)
};

// The command's value, or its error text as the page receives it. Called exactly once, on any
// thread.
using CommandReply = std::function<void(Result<Json>)>;
using CommandHandler = std::function<void(CommandCall, CommandReply)>;

}
