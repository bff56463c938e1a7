#pragma once

// The paste entry: hands the final text of a dictation to the application in front, by the
// configured paste method, with the elevation judgement, the trailing space, the auto-submit
// key and the copy step.

#include "clipboard/text_output.hpp"
#include "platform/focus/window_system.hpp"
#include "platform/input/input_simulator.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvid::clipboard {

struct PasteOutcome {
    bool elevated { false };
    // False when a clipboard paste's target never read the text within `kPasteReadBound`: the
    // chord went out, but nothing shows that the text arrived.
    bool confirmed { true };
    // The target opened a window of its own in answer to the paste (a terminal's "unsafe
    // paste" question) and did not read the text once the user had answered it.
    bool held_back { false };
    // The text stayed on the clipboard for the user to paste by hand, in place of what the
    // clipboard held before.
    bool left_on_clipboard { false };
};

// Why a delivery failed, as the error's kind; the notice tells the user from it.
enum class PasteFailure { InputRefused, MissingCharacters, NoClipboard, ExternalScript };

// How long a clipboard paste keeps the text on offer after the chord for a target that has not
// read it yet, and how long the reads must have gone quiet before the user's content goes back.
inline constexpr std::chrono::milliseconds kPasteReadBound { 4000 };
inline constexpr std::chrono::milliseconds kPasteReadsQuiet { 100 };
// A target may ask twice for one paste (Chromium: once to learn the types, once for the text),
// and on a busy machine the second request comes as much later as the first one did: the quiet
// wait grows with the target's own pace, up to this.
inline constexpr std::chrono::milliseconds kPasteReadsQuietMost { 1500 };
// Where the target cannot be pinged (Wayland, an X window without the ping protocol), the text
// stays on offer this long after the reads went quiet, in case one more comes: a loaded
// Chromium's second request, sent by its page's process after the browser's first, came later
// than the quiet wait, found the text withdrawn, and the paste was empty.
inline constexpr std::chrono::milliseconds kPasteReadsUnpinged { 500 };
// How long a question the target asks about the paste may stay open before the text is left
// on the clipboard, and how long after its answer the target may take to read the text.
inline constexpr std::chrono::milliseconds kHeldPasteBound { 30000 };
inline constexpr std::chrono::milliseconds kAnsweredReadBound { 2000 };

// Blocks until delivery, pauses, restore and the optional steps are done. Two calls never
// interleave. `held_modifiers`: keys the caller saw still held, let go for the output like
// those the simulator finds down itself.
Result<PasteOutcome> paste_text(std::string text, TextOutput const& app,
    std::vector<platform::input::KeySym> const& held_modifiers = {});

// Puts a text that did not land on the clipboard, so the user can paste it by hand.
Result<void> leave_on_clipboard(TextOutput const&, std::string const& text);

// What the notice of a failed delivery adds to its fixed text: why it failed, as far as it is
// known, and where the text is now.
struct FailedDelivery {
    std::optional<PasteFailure> reason;  // for an error of the delivery
    bool not_read { false };             // the target never read the pasted text
    bool held_back { false };            // the target held the text back with a question
    bool on_clipboard { false };         // the text is on the clipboard now
    bool in_history { true };            // the history entry holds the text as it was meant
    std::string error;                   // the delivery's error text, for characters it names
};
std::string failed_delivery_detail(FailedDelivery const&);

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
