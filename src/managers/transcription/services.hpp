#pragma once

// What the transcription manager needs of the application around it: events to the front end,
// notices, the recording state and the overlay flag. Later subsystems implement these; the
// recording implementation serves the tests and the headless mode.

#include "utils/json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::managers::transcription {

enum class NoticeCode {
    NoMicrophone,
    MicPermissionDenied,
    RecordingFailed,
    ModelLoadFailed,
    NoModelSelected,
    PasteFailed,
    PasteBlockedElevated,
    PostProcessFailed,
    CommandFailed,
    FileTranscriptionFailed,
    FilePostProcessFailed,
    MicrophoneSilent,
};
enum class NoticeLevel { Error, Warning };
enum class NoticeSource { Dictation, File, Model };

struct Notice {
    NoticeCode code;
    NoticeLevel level;
    NoticeSource source;
    std::optional<std::string> detail;
    bool operator==(Notice const&) const = default;
};

class TranscriptionEvents {
public:
    virtual ~TranscriptionEvents() = default;
    // Emits to every window; a failure to emit is the implementation's to ignore.
    virtual void emit(std::string_view event, Json const& payload) = 0;
};

class NoticeSink {
public:
    virtual ~NoticeSink() = default;
    // Into the notice store only (the overlay is left alone).
    virtual void store(Notice const&) = 0;
    // Also shown in the recording overlay for dictation notices.
    virtual void raise(Notice const&) = 0;
    // Removes the notice of that source (of that code only, when given).
    virtual void clear(NoticeSource, std::optional<NoticeCode>) = 0;
};

struct TranscriptionServices {
    std::shared_ptr<TranscriptionEvents> events;
    std::shared_ptr<NoticeSink> notices;
    // Whether a recording is under way; empty when no recording manager exists.
    std::function<bool()> is_recording;
    // Whether the recording overlay shows a dictation state.
    std::function<bool()> overlay_active;
    // Where the shipped model files ("resources/models/...") lie.
    std::optional<std::filesystem::path> resource_dir;
};

// Keeps every event and notice; for tests and the headless mode.
class RecordingServices final : public TranscriptionEvents, public NoticeSink {
public:
    struct Record {
        std::string kind; // "event", "store", "raise", "clear"
        std::string name;
        Json payload;
        std::optional<Notice> notice;
    };

    void emit(std::string_view event, Json const& payload) override;
    void store(Notice const&) override;
    void raise(Notice const&) override;
    void clear(NoticeSource, std::optional<NoticeCode>) override;

    std::vector<Record> records() const;
    std::vector<Json> events(std::string_view name) const;

private:
    mutable std::mutex m_lock;
    std::vector<Record> m_records;
};

// Services that record everything and report neither recording nor overlay.
TranscriptionServices recording_services(std::shared_ptr<RecordingServices>);

}
