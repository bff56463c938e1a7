#pragma once

// A second start of the program, handed over by the single-instance service, becomes one
// action: a dictation toggle, a toggle with post-processing, the press or the release of a held
// dictation, a cancellation or the main window.

#include "transcription_coordinator/coordinator.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvid::signal_handle {

inline constexpr char kLogTarget[] = "korvid_app_lib::signal_handle";

// What a second start can do in the running instance.
struct SecondStartActions {
    // The coordinator as registered; empty before setup has stored it.
    std::function<std::shared_ptr<transcription_coordinator::TranscriptionCoordinator>()> coordinator;
    std::function<void()> cancel_current_operation;
    std::function<void()> show_main_window;
};

// Whole-text matches only; a toggle wins over a start or a stop, which win over "--cancel";
// "transcribe" wins over post-processing.
void handle_second_instance(SecondStartActions const&, std::vector<std::string> const& arguments,
    std::string const& working_folder);

// One command-line toggle for the binding; a warning when the coordinator is not there yet.
void send_cli_toggle(transcription_coordinator::TranscriptionCoordinator const*, std::string const& binding_id);

// The press (start) or release (stop) of a held shortcut for the binding, so that a compositor
// binding of both the press and the release of a key gives push-to-talk. A start while its own
// held dictation runs and a stop while none runs change nothing.
void send_cli_hold(transcription_coordinator::TranscriptionCoordinator const*, std::string const& binding_id,
    bool is_pressed);

}
