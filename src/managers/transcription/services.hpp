#pragma once

// What the transcription manager needs of the application around it: events to the front end,
// notices, the recording state and the overlay flag. Later subsystems implement these.

#include "events/event_emitter.hpp"
#include "notices/notice_store.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvid::managers::transcription {

using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;

struct TranscriptionServices {
    std::shared_ptr<korvid::events::EventEmitter> events;
    std::shared_ptr<korvid::notices::NoticeStore> notices;
    // Whether a recording is under way; empty when no recording manager exists.
    std::function<bool()> is_recording;
    // Advances at every recording start, stop and cancellation; a change between two idle passes
    // is a dictation whose transcription may not have begun yet. Empty without a recording manager.
    std::function<std::uint64_t()> recording_generation;
    // Whether the recording overlay shows a dictation state.
    std::function<bool()> overlay_active;
    // Where the shipped model files ("resources/models/...") lie.
    std::optional<std::filesystem::path> resource_dir;
};

}
