#pragma once

// The paste entry: hands the final text of a dictation to the application in front, by the
// configured paste method, with the elevation judgement, the trailing space, the auto-submit
// key and the copy step.

#include "clipboard/text_output.hpp"
#include "platform/focus/window_system.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvid::clipboard {

struct PasteOutcome {
    bool elevated { false };
    // False when a clipboard paste's target never read the text within `kPasteReadBound`: the
    // chord went out, but nothing shows that the text arrived.
    bool confirmed { true };
};

// How long a clipboard paste keeps the text on offer after the chord for a target that has not
// read it yet, and how long the reads must have gone quiet before the user's content goes back.
inline constexpr std::chrono::milliseconds kPasteReadBound { 4000 };
inline constexpr std::chrono::milliseconds kPasteReadsQuiet { 100 };

// Blocks until delivery, pauses, restore and the optional steps are done. Two calls never
// interleave.
Result<PasteOutcome> paste_text(std::string text, TextOutput const& app);

// True when the window in front outranks us: a higher level than our own (when ours is known),
// or a process that refused to be asked.
bool is_elevated(platform::focus::ForegroundIntegrity, std::optional<std::uint32_t> own);

// The probe with its debug lines ("Integrity levels: foreground {}, Vesko {}").
platform::focus::ForegroundIntegrity foreground_integrity(TextOutput const&, std::optional<std::uint32_t>* own = nullptr);

// The external paste program reads the text on its standard input; its one argument is the
// path of a file that only the user can read, holding the same text and removed when the
// program has ended. Its output is discarded; it runs for at most this long.
inline constexpr std::chrono::seconds kExternalScriptTimeout { 10 };
Result<void> run_external_script(std::string const& path, std::string const& text,
    std::chrono::milliseconds timeout = kExternalScriptTimeout);

}
