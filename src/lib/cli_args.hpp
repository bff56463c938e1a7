#pragma once

// The command line of korvid. Parsing either yields CliArgs or ends the process: help on
// standard output with code 0, a usage error on standard error with code 2.

#include "lib/cli_verbs.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvid {

// The name the help texts give the speech engine.
inline constexpr char kSpeechEngineName[] = "transcribe";

struct CliArgs {
    bool start_hidden { false };
    bool no_tray { false };
    bool toggle_transcription { false };
    bool toggle_post_process { false };
    bool start_transcription { false };
    bool stop_transcription { false };
    bool toggle_command_mode { false };
    bool start_post_process { false };
    bool stop_post_process { false };
    bool start_command_mode { false };
    bool stop_command_mode { false };
    bool cancel { false };
    bool debug { false };
    std::optional<std::string> transcribe_file;
    std::optional<std::string> model;
    std::optional<std::size_t> device_index;
    bool list_devices { false };
    bool list_models { false };
    std::optional<std::size_t> repeat;
    bool json { false };

    bool operator==(CliArgs const&) const = default;

    bool is_headless_request() const { return transcribe_file || list_devices || list_models; }
    // The requests for a running instance this start carries, in the order they are served.
    std::vector<CliVerb> verbs() const;
    // A start that only hands a request to the running instance.
    bool is_hand_over_request() const { return !is_headless_request() && !verbs().empty(); }

    // What parsing ends with instead of a record: the exit code and the text for each stream.
    struct Exit {
        int code;
        std::string out;
        std::string err;
    };

    // Parses a full argument list (program path first).
    static std::variant<CliArgs, Exit> parse_from(std::vector<std::string> const& arguments);

    // Parses the process arguments; prints and exits for help and usage errors.
    static CliArgs parse(int argc, char** argv);
};

}
