#pragma once

// Live transcription while a dictation records: one thread per dictation receives the captured
// audio over the live feed and streams it into the engine (a streaming model), or decodes it in
// long-form chunks while the recording goes on (a model that cannot stream). At the stop it
// answers with the live transcript, a request for a batch run, or the error that stopped it.

#include "managers/transcription/transcription_manager.hpp"
#include "utils/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvid::managers::transcription {

inline constexpr char kLiveLogTarget[] = "korvid_app_lib::managers::transcription::live";

// The payload of "stream-text-event".
struct StreamTextEvent {
    std::string committed;
    std::string tentative;
    Json to_json() const { return Json { { "committed", committed }, { "tentative", tentative } }; }
};

// The figures of one stream, shared by the live thread and the engine's update callback.
struct LiveStats {
    std::chrono::nanoseconds compute { 0 };
    std::chrono::steady_clock::time_point perf_stamp;
    std::size_t frames_fed { 0 };
    std::size_t updates_emitted { 0 };
    std::size_t samples_fed { 0 };
    std::int64_t input_received_ms { 0 };
    std::int64_t audio_committed_ms { 0 };
    std::int64_t buffered_ms { 0 };
    std::int32_t revision { 0 };
};

// What the engine's update callback of a stream holds.
struct StreamTextCallback {
    std::shared_ptr<events::EventEmitter> events;
    OutputLanguageEvidence evidence;
    settings::ChineseScript chinese_script { settings::ChineseScript::AsTranscribed };
    std::shared_ptr<std::mutex> stats_mutex;
    std::shared_ptr<LiveStats> stats;
};

// Runs on the supervisor's thread for every engine update of the stream.
void emit_stream_text(StreamTextCallback const&, engine_supervisor::StreamProgress const&);

// The body of the live thread that `TranscriptionManager::start_stream` starts.
void live_transcription_thread(TranscriptionManager, utils::Channel<LiveFeedMessage>::Receiver,
    std::shared_ptr<std::atomic<bool>> stop, std::uint64_t token);

}
