#pragma once

// The reliable paste transaction: the transcript is announced on the clipboard and rendered
// only when a reader asks for it; after the paste chord, a 25 ms tick decides when the paste
// is over (the target's reads went quiet, another owner took the clipboard, or a time-out),
// then presses the auto-submit key if the target really read the text, and restores the
// previous clipboard or leaves the transcript as plain text. A transcript the target never
// read stays on the clipboard, so the user can paste it by hand; the settled outcome says so.

#include "clipboard/text_output.hpp"
#include "platform/input/input_simulator.hpp"
#include "settings/app_settings.hpp"
#include "utils/oneshot.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvid::paste_tx {

inline constexpr char kLogTarget[] = "korvid_app_lib::paste_tx::windows";
inline constexpr char kReadLogTarget[] = "korvid_app_lib::paste_tx";

struct PasteTxTimings {
    std::chrono::milliseconds tick { 25 };
    std::chrono::milliseconds reads_quiet { 200 };
    std::chrono::milliseconds no_read_timeout { 8000 };
    std::chrono::milliseconds failed_chord_timeout { 500 };
};

// How a transaction ended, sent once when it settles.
struct PasteTxSettled {
    bool read { false };              // the target read the text after the chord
    bool left_on_clipboard { false }; // the unread transcript stays on the clipboard
    bool held_back { false };         // read, then held back with a question nobody answered
    std::optional<Error> chord_error; // the chord could not be sent
};

struct PasteTxRequest {
    clipboard::TextOutput app;
    std::string text;
    bool auto_submit { false };
    bool copy_to_clipboard { false };
    settings::AutoSubmitKey auto_submit_key { settings::AutoSubmitKey::Enter };
    settings::PasteMethod method { settings::PasteMethod::CtrlV };
    utils::OneShot<Result<void>>::Sender reply;
    PasteTxTimings timings {};
    // Modifiers the caller saw held, let go for the chord like those found down.
    std::vector<platform::input::KeySym> held_modifiers {};
    // Receives the outcome once the transaction settles; a caller that reports the paste
    // waits for it.
    std::optional<utils::OneShot<PasteTxSettled>::Sender> settled {};
    // A target that reads the text and then asks the user about it (a terminal's unsafe-paste
    // question) takes it only once the question is answered, and takes it through the clipboard
    // then, with the time of the key that pasted: the clipboard stays ours until the answer.
    // Called once the reads went quiet: none when the target asked nothing, else whether the
    // question was answered within its bound.
    std::function<std::optional<bool>()> answer_to_question {};
};

// Runs on the main thread. Replies once the text is published and the chord sent (a failed
// chord is the transaction's to handle, not an error); does not wait for the settle.
void reliable_paste(PasteTxRequest);

// True while a transaction owns the clipboard (for tests and diagnostics).
bool transaction_active();

}
