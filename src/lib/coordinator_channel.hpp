#pragma once

// The sending end of the transcription coordinator's channel: second starts, the first start's
// toggle and cancellation put their messages here. The coordinator's state machine is the
// dictation pipeline's; until it lands, `run_coordinator_stand_in` receives and logs.

#include "settings/app_settings.hpp"
#include "utils/channel.hpp"
#include "utils/logging.hpp"

#include <chrono>
#include <string>
#include <variant>

namespace korvid {

inline constexpr char kCoordinatorLogTarget[] = "korvid_app_lib::transcription_coordinator";

struct CoordinatorInput {
    std::string binding_id;
    std::string key;
    bool pressed { false };
    settings::ShortcutActivation activation { settings::ShortcutActivation::Toggle };
    std::chrono::nanoseconds hold_threshold { 0 };
    bool from_command_line { false };
    std::chrono::steady_clock::time_point at;
};

struct CoordinatorCancel {
    bool recording_was_active { false };
};

using CoordinatorMessage = std::variant<CoordinatorInput, CoordinatorCancel>;

class TranscriptionCoordinator {
public:
    explicit TranscriptionCoordinator(utils::Channel<CoordinatorMessage>::Sender sender) : m_sender(std::move(sender)) {}

    // False when the coordinator thread has ended; the message is dropped then.
    bool send(CoordinatorMessage message) const { return m_sender.send(std::move(message)); }

    void send_input(std::string binding_id, std::string key, bool pressed, settings::ShortcutActivation activation,
        std::chrono::nanoseconds hold_threshold, bool from_command_line) const
    {
        CoordinatorInput input { std::move(binding_id), std::move(key), pressed, activation, hold_threshold,
            from_command_line, std::chrono::steady_clock::now() };
        if (!send(std::move(input)))
            log::warn(kCoordinatorLogTarget, "Transcription coordinator channel closed");
    }

private:
    utils::Channel<CoordinatorMessage>::Sender m_sender;
};

// Receives until the channel closes, logging each message.
inline void run_coordinator_stand_in(utils::Channel<CoordinatorMessage>::Receiver receiver)
{
    while (auto message = receiver.recv()) {
        if (auto const* input = std::get_if<CoordinatorInput>(&*message))
            log::info(kCoordinatorLogTarget, "Coordinator input: binding '{}' key {} {}{}", input->binding_id, input->key,
                input->pressed ? "pressed" : "released", input->from_command_line ? " from the command line" : "");
        else
            log::info(kCoordinatorLogTarget, "Coordinator cancel (recording was active: {})",
                std::get<CoordinatorCancel>(*message).recording_was_active);
    }
    log::info(kCoordinatorLogTarget, "Transcription coordinator exited");
}

}
