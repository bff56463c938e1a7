#pragma once
// Finished recordings as WAV files in the history's recordings folder. The name comes from the
// history, which reserves it, so two recordings made in the same second (or two imports in the
// same millisecond) never share a file.

#include "managers/history/history_manager.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace korvid::managers::audio {

enum class RecordingOrigin {
    Dictation, // "korvid-<unix seconds>.wav", written in place
    Import,    // "vesko-file-<unix milliseconds>.wav", written beside it first and renamed
};

// Stores the samples under a newly claimed name and returns that name. A failed write removes
// the file again: no entry refers to it yet.
Result<std::string> save_recording_file(history::HistoryManager const&, RecordingOrigin, std::int64_t number,
    std::span<float const> samples);

}
