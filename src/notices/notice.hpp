#pragma once

// A notice is a failure the user must see outside any command result. The core sends only the
// code and an optional detail; the front end and the tray map each code to translated texts.

#include "utils/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::notices {

// In the order of the tray's title table and the type description.
enum class NoticeCode : std::uint8_t {
    TranscriptionFailed,
    PasteFailed,
    PasteBlockedElevated,
    NoMicrophone,
    MicrophoneSilent,
    MicPermissionDenied,
    RecordingFailed,
    ModelLoadFailed,
    NoModelSelected,
    PostProcessFailed,
    FileTranscriptionFailed,
    FilePostProcessFailed,
    CommandFailed,
    ShortcutTaken,
};

enum class NoticeLevel : std::uint8_t { Error, Warning };

// Which store slot a notice occupies; each source has one. `Shortcut`: the key combinations of
// the bindings, which no dictation's outcome clears.
enum class NoticeSource : std::uint8_t { Dictation, File, Model, Shortcut };

inline constexpr NoticeCode kLastNoticeCode = NoticeCode::ShortcutTaken;

struct Notice {
    NoticeCode code;
    NoticeLevel level;
    NoticeSource source;
    std::optional<std::string> detail;
    bool operator==(Notice const&) const = default;
};

// The stored names: "ModelLoadFailed", "error", "model".
std::string_view stored_name(NoticeCode);
std::string_view stored_name(NoticeLevel);
std::string_view stored_name(NoticeSource);
std::optional<NoticeCode> notice_code_from_name(std::string_view);
std::optional<NoticeSource> notice_source_from_name(std::string_view);

// Its field list (utils/record_fields.hpp): {"code", "level", "source", "detail"} in this order,
// every key present; an absent detail is null.
#define KORVID_NOTICE_FIELDS(FIELD)                                        \
    FIELD(code, ::korvid::from_json<NoticeCode>, required)                 \
    FIELD(level, ::korvid::from_json<NoticeLevel>, required)               \
    FIELD(source, ::korvid::from_json<NoticeSource>, required)             \
    FIELD(detail, ::korvid::from_json<std::optional<std::string>>, required)

Json to_json(Notice const&);

// Which codes a clear removes: one code, or any code (a reserved byte no code uses).
class NoticeCodeFilter {
public:
    static constexpr NoticeCodeFilter any() { return NoticeCodeFilter(kAny); }
    static constexpr NoticeCodeFilter only(NoticeCode code) { return NoticeCodeFilter(std::uint8_t(code)); }
    constexpr bool matches(NoticeCode code) const { return m_byte == kAny || m_byte == std::uint8_t(code); }
    constexpr std::optional<NoticeCode> code() const
    {
        return m_byte == kAny ? std::nullopt : std::optional<NoticeCode>(NoticeCode(m_byte));
    }
    bool operator==(NoticeCodeFilter const&) const = default;

private:
    static constexpr std::uint8_t kAny = 0xFF;
    explicit constexpr NoticeCodeFilter(std::uint8_t byte) : m_byte(byte) { }
    std::uint8_t m_byte;
};

// Payload of "notices-changed": the whole store, newest first, and the notice just raised
// (none when the event reports a clear).
struct NoticesChanged {
    std::vector<Notice> notices;
    std::optional<Notice> raised;
    bool operator==(NoticesChanged const&) const = default;
};

// {"notices": [...], "raised": {...} or null}.
Json to_json(NoticesChanged const&);

}
