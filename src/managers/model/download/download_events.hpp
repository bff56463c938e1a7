#pragma once

// The request record of one model-file download, its progress record, and the sink through
// which the direct download and its verification report. Every download path composes its
// progress the same way, so one progress bar can span the language detector and the model.

#include "utils/json_fwd.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::managers::model::download {

inline constexpr char kDownloadLogTarget[] = "korvid_app_lib::managers::model::download";

// The id a standalone language-detector download is registered and reported under.
inline constexpr char kLanguageDetectorId[] = "language-detector";

// One fall-back source of a model file.
struct DownloadMirror {
    std::string url;
    std::string sha256; // expected digest, lowercase hexadecimal; empty when not known
    std::uint64_t size { 0 };
};

struct DownloadTarget {
    std::optional<std::uint64_t> total_override; // a fixed total for progress events
    std::string model_id;                        // the id in every progress event
    std::uint64_t bytes_before { 0 };            // bytes counted for earlier files of the same model
    std::vector<DownloadMirror> mirrors;
    std::string label; // the name in log lines
    std::string repo_id;
    std::string revision;
    std::string filename; // the hub file; also its name in the models folder after a mirror download
    // The file's SHA-256 when the catalog names it; the hub's own digest must agree with it.
    std::optional<std::string> sha256;
};

// The payload of "model-download-progress"; a rate that is not a number travels as null.
struct DownloadProgress {
    std::string model_id;
    std::uint64_t downloaded { 0 };
    std::uint64_t total { 0 };
    double percentage { 0 };
    std::optional<double> bytes_per_sec;

    Json to_json() const;
};

// Its field list (utils/record_fields.hpp); every key is always present.
#define KORVID_DOWNLOAD_PROGRESS_FIELDS(FIELD)                             \
    FIELD(model_id, ::korvid::from_json<std::string>, required)            \
    FIELD(downloaded, ::korvid::from_json<std::uint64_t>, required)        \
    FIELD(total, ::korvid::from_json<std::uint64_t>, required)             \
    FIELD(percentage, ::korvid::from_json<double>, required)               \
    FIELD(bytes_per_sec, ::korvid::from_json<std::optional<double>>, required)

// `downloaded` and `total` count the current file (total 0 when unknown); the target adds what
// came before and its fixed total.
DownloadProgress compose_download_progress(DownloadTarget const&, std::uint64_t downloaded, std::uint64_t total,
    std::optional<double> rate);

enum class DownloadPhase { Progress = 0, VerificationStarted = 1, VerificationCompleted = 2 };

// Emits one event (built by `events::send_through`); a failed emission is dropped by whoever
// implements it.
using EmitEvent = std::function<void(std::string_view name, Json const& payload)>;

// What the direct download calls with its progress and its verification steps.
using DownloadEventSink = std::function<void(DownloadPhase, DownloadProgress const&)>;

// The sink of one direct download: progress composed against the target, verification events
// under the target's model id. The target must outlive the sink.
DownloadEventSink make_download_event_sink(EmitEvent emit, DownloadTarget const& target);

}
