#pragma once

// Helpers of the background job that re-transcribes a history entry or an imported file.

#include "utils/cancel.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::managers::history {

inline constexpr std::chrono::milliseconds kDictationPollInterval { 200 };

// True when the UTF-8 text holds nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view utf8);

// Turns the job's chunk results, in recording order, into the cleaned texts worth keeping.
// `clean` consumes one result and returns its cleaned text (the job resolves the chunk's language
// and post-processes the transcript there); texts that are blank are dropped.
template<typename ChunkResult, typename Clean>
std::vector<std::string> finish_job_transcript(std::vector<ChunkResult> results, Clean&& clean)
{
    std::vector<std::string> texts;
    for (auto& result : results) {
        std::string text = clean(std::move(result));
        if (!is_blank(text))
            texts.push_back(std::move(text));
    }
    return texts;
}

// Whether a dictation keeps the tray busy (recording or transcribing); absent when there is no
// tray state. The reader takes the tray's lock for that one read only.
using DictationActivityReader = std::function<std::optional<bool>()>;

// Waits while a dictation is in progress. True when the job may go on, false when it was
// cancelled before or while waiting. It never gives up on its own.
bool wait_while_dictation_active(utils::CancelToken const& job_cancel, DictationActivityReader const& dictation_active,
    std::chrono::milliseconds poll_interval = kDictationPollInterval);

}
