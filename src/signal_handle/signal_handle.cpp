/*
 * Boils the arguments of a second start down to at most one verb and carries out one action for
 * it. handle_second_instance gets the verb from requested_verb and either calls a function in the
 * given actions or goes through send_cli_verb, which picks the toggle or the hold sender. Both
 * senders only queue a message for the coordinator and keep no state here.
 */
#include "utils/logging.hpp"

#include "signal_handle/signal_handle.hpp"

#include <algorithm>

namespace korvid::signal_handle {

void send_cli_toggle(transcription_coordinator::TranscriptionCoordinator const* coordinator, std::string const& binding_id)
{
    if (!coordinator) {
        log::warn(kLogTarget, "TranscriptionCoordinator not initialized");
        return;
    }
    coordinator->send_input(binding_id, "CLI", true, settings::ShortcutActivation::Toggle, std::chrono::nanoseconds(0), true);
}

void send_cli_hold(transcription_coordinator::TranscriptionCoordinator const* coordinator, std::string const& binding_id,
    bool is_pressed)
{
    if (!coordinator) {
        log::warn(kLogTarget, "TranscriptionCoordinator not initialized");
        return;
    }
    // With a zero threshold no hold is short enough to count as a tap, so a release stops the
    // recording and never locks it on.
    coordinator->send_input(
        binding_id, "CLI", is_pressed, settings::ShortcutActivation::PushToTalk, std::chrono::nanoseconds(0), true);
}

std::optional<CliVerb> requested_verb(std::vector<std::string> const& arguments)
{
    // The table is the outer loop, so its order decides and not the order in which the arguments
    // were typed.
    for (auto const& verb : kCliVerbs)
        if (std::find(arguments.begin(), arguments.end(), verb.flag) != arguments.end())
            return verb;
    return std::nullopt;
}

void send_cli_verb(transcription_coordinator::TranscriptionCoordinator const* coordinator, CliVerb const& verb)
{
    std::string const binding(verb.binding_id);
    switch (verb.kind) {
    case CliVerbKind::Toggle: send_cli_toggle(coordinator, binding); break;
    case CliVerbKind::Press: send_cli_hold(coordinator, binding, true); break;
    case CliVerbKind::Release: send_cli_hold(coordinator, binding, false); break;
    // handle_second_instance handles a cancellation before it gets here.
    case CliVerbKind::Cancel: break;
    }
}

void handle_second_instance(SecondStartActions const& actions, std::vector<std::string> const& arguments,
    std::string const&)
{
    auto const verb = arguments.empty() ? std::nullopt : requested_verb(arguments);
    if (!verb)
        actions.show_main_window();
    else if (verb->kind == CliVerbKind::Cancel)
        actions.cancel_current_operation();
    else
        send_cli_verb(actions.coordinator().get(), *verb);
}

}
