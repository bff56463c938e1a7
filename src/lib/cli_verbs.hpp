#pragma once

// The command line's requests for a running instance. Each flag stands for what one binding's
// shortcut would do, so that a compositor or desktop shortcut can start every binding: a press
// and a release where the desktop binds both (push-to-talk), a toggle where it binds presses only.

#include <string_view>

namespace korvid {

enum class CliVerbKind { Toggle, Press, Release, Cancel };

struct CliVerb {
    std::string_view flag;
    std::string_view binding_id;
    CliVerbKind kind;
    std::string_view help;
};

// In the order in which one start's flags are served: the first one given wins.
inline constexpr CliVerb kCliVerbs[] = {
    { "--toggle-transcription", "transcribe", CliVerbKind::Toggle,
        "Toggle transcription on/off (sent to the running instance, or starts recording once Vesko has launched)" },
    { "--toggle-post-process", "transcribe_with_post_process", CliVerbKind::Toggle,
        "Toggle transcription with post-processing on/off (sent to the running instance, or starts recording once Vesko has launched)" },
    { "--toggle-command-mode", "korvid_command", CliVerbKind::Toggle,
        "Toggle command mode on/off (sent to the running instance, or starts recording once Vesko has launched)" },
    { "--start-transcription", "transcribe", CliVerbKind::Press,
        "Start transcription as a held shortcut does, for a key press bound in the compositor (sent to the running "
        "instance, or starts recording once Vesko has launched)" },
    { "--stop-transcription", "transcribe", CliVerbKind::Release,
        "Stop a transcription started with --start-transcription, for the key's release (sent to the running instance; "
        "does nothing if Vesko isn't running yet)" },
    { "--start-post-process", "transcribe_with_post_process", CliVerbKind::Press,
        "Start transcription with post-processing as a held shortcut does, for a key press bound in the compositor "
        "(sent to the running instance, or starts recording once Vesko has launched)" },
    { "--stop-post-process", "transcribe_with_post_process", CliVerbKind::Release,
        "Stop a transcription started with --start-post-process, for the key's release (sent to the running instance; "
        "does nothing if Vesko isn't running yet)" },
    { "--start-command-mode", "korvid_command", CliVerbKind::Press,
        "Start command mode as a held shortcut does, for a key press bound in the compositor (sent to the running "
        "instance, or starts recording once Vesko has launched)" },
    { "--stop-command-mode", "korvid_command", CliVerbKind::Release,
        "Stop command mode started with --start-command-mode, for the key's release (sent to the running instance; "
        "does nothing if Vesko isn't running yet)" },
    { "--cancel", "cancel", CliVerbKind::Cancel,
        "Cancel the current operation (sent to the running instance; does nothing if Vesko isn't running yet)" },
};

// The flag that starts or toggles `binding_id` with `kind`; empty when there is none.
constexpr std::string_view cli_verb_flag(std::string_view binding_id, CliVerbKind kind)
{
    for (auto const& verb : kCliVerbs)
        if (verb.binding_id == binding_id && verb.kind == kind)
            return verb.flag;
    return {};
}

}
