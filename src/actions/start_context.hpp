#pragma once

// The dictation start context: the process-wide values that a dictation's start writes and its
// later stages read on other threads, seconds after (the transcription task, the paste thread,
// the shortcut layer's cancel binding). The target application, the start window and the
// microphone mute stay with the parts that use them: the clean-up, the focus and the recording
// manager.

#include <atomic>
#include <cstdint>

namespace korvid::actions {

struct StartContext {
    // Dictation starts that passed the model checks; the paste thread compares it with the
    // number its dictation was given to learn whether a newer one has started since.
    std::atomic<std::uint64_t> DICTATION_COUNTER { 0 };
    // The cancel binding should be registered now: set once a recording runs, cleared by its stop
    // and by a cancellation; the shortcut layer brings the registration in line with it.
    std::atomic<bool> CANCEL_SHORTCUT_WANTED { false };
    // The overlay shows a dictation state; while it does, the start's notices go into the store
    // alone, so the overlay keeps what it shows.
    std::atomic<bool> OVERLAY_ACTIVE { false };
    // The state last shown was a live one ("streaming" or "live_notice").
    std::atomic<bool> OVERLAY_LIVE { false };
};

// The one start context of the process.
inline StartContext& start_context()
{
    static StartContext context;
    return context;
}

}
