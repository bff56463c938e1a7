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
    coordinator->send_input(
        binding_id, "CLI", is_pressed, settings::ShortcutActivation::PushToTalk, std::chrono::nanoseconds(0), true);
}

void handle_second_instance(SecondStartActions const& actions, std::vector<std::string> const& arguments,
    std::string const&)
{
    auto const has = [&](std::string_view wanted) {
        return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
    };
    if (arguments.empty()) {
        actions.show_main_window();
    } else if (has("--toggle-transcription")) {
        send_cli_toggle(actions.coordinator().get(), "transcribe");
    } else if (has("--toggle-post-process")) {
        send_cli_toggle(actions.coordinator().get(), "transcribe_with_post_process");
    } else if (has("--start-transcription")) {
        send_cli_hold(actions.coordinator().get(), "transcribe", true);
    } else if (has("--stop-transcription")) {
        send_cli_hold(actions.coordinator().get(), "transcribe", false);
    } else if (has("--cancel")) {
        actions.cancel_current_operation();
    } else {
        actions.show_main_window();
    }
}

}
