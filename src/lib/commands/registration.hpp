#pragma once

// The front-end commands in registration order: each description row bound to its typed body
// (see binder.hpp), which registry.hpp and the register_*.cpp files hold by row group.

#include "lib/commands/command_services.hpp"
#include "lib/commands/dispatcher.hpp"
#include "commands/models/model_commands.hpp"

#include <memory>
#include <vector>

namespace korvid::commands {

inline constexpr std::size_t kCommandCount = 154;

// The rejection of a command whose managed state is not registered.
Error state_not_managed(std::string_view parameter, std::string_view command);

// The entries in registration order; the services stay alive as long as any entry does.
std::vector<CommandEntry> register_commands(CommandServices);

// The dispatcher over `register_commands`, with the default window access.
std::unique_ptr<CommandDispatcher> make_command_dispatcher(CommandServices);

// The model commands' view of the transcription manager, shared with the tray's model switch.
std::shared_ptr<models::TranscriptionControl> make_transcription_control(managers::transcription::TranscriptionManager&);

}
