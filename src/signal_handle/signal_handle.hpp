#pragma once

// A second start of the program, handed over by the single-instance service, becomes one
// action: the toggle, the press or the release of one dictation binding (lib/cli_verbs.hpp), a
// cancellation or the main window.

#include "lib/cli_verbs.hpp"
#include "transcription_coordinator/coordinator.hpp"

#include <functional>
#include <memory>
#include <optional>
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

// Whole-text matches only; the verbs' order decides: a toggle wins over a start or a stop, which
// win over "--cancel"; "transcribe" wins over post-processing, which wins over command mode.
void handle_second_instance(SecondStartActions const&, std::vector<std::string> const& arguments,
    std::string const& working_folder);

// The verb among `arguments` that is served first; none when they name none.
std::optional<CliVerb> requested_verb(std::vector<std::string> const& arguments);

// A toggle, press or release for the verb's binding; a cancellation is the caller's.
void send_cli_verb(transcription_coordinator::TranscriptionCoordinator const*, CliVerb const&);

// One command-line toggle for the binding; a warning when the coordinator is not there yet.
void send_cli_toggle(transcription_coordinator::TranscriptionCoordinator const*, std::string const& binding_id);

// The press (start) or release (stop) of a held shortcut for the binding, so that a compositor
// binding of both the press and the release of a key gives push-to-talk. A start while its own
// held dictation runs and a stop while none runs change nothing.
void send_cli_hold(transcription_coordinator::TranscriptionCoordinator const*, std::string const& binding_id,
    bool is_pressed);

}
