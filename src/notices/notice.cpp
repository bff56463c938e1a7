/*
 * Translates notices into JSON and their enums to and from stored names. Each name table is
 * indexed by the enum's numeric value: stored_name reads at that position and from_name searches
 * for it, so a table and its enum must keep the same order.
 */
#include "utils/json.hpp"

#include "notices/notice.hpp"
#include "utils/record_fields.hpp"

#include <array>

namespace korvid::notices {

namespace {

// A name left out would still compile and leave an empty string at the end of the table.
constexpr std::array<std::string_view, 14> kCodeNames = { "TranscriptionFailed", "PasteFailed", "PasteBlockedElevated",
    "NoMicrophone", "MicrophoneSilent", "MicPermissionDenied", "RecordingFailed", "ModelLoadFailed", "NoModelSelected",
    "PostProcessFailed", "FileTranscriptionFailed", "FilePostProcessFailed", "CommandFailed", "ShortcutTaken" };
constexpr std::array<std::string_view, 2> kLevelNames = { "error", "warning" };
constexpr std::array<std::string_view, 4> kSourceNames = { "dictation", "file", "model", "shortcut" };

template<typename Enum, std::size_t N>
std::optional<Enum> from_name(std::array<std::string_view, N> const& names, std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i) {
        // The position is the enum value: "ModelLoadFailed" is found at index 7 and gives
        // NoticeCode(7). The match is exact, including case.
        if (names[i] == name)
            return Enum(i);
    }
    return std::nullopt;
}

}

std::string_view stored_name(NoticeCode code)
{
    // at() throws std::out_of_range for a value beyond the table.
    return kCodeNames.at(std::size_t(code));
}

std::string_view stored_name(NoticeLevel level)
{
    return kLevelNames.at(std::size_t(level));
}

std::string_view stored_name(NoticeSource source)
{
    return kSourceNames.at(std::size_t(source));
}

std::optional<NoticeCode> notice_code_from_name(std::string_view name)
{
    return from_name<NoticeCode>(kCodeNames, name);
}

std::optional<NoticeSource> notice_source_from_name(std::string_view name)
{
    return from_name<NoticeSource>(kSourceNames, name);
}

Json to_json(Notice const& notice)
{
    return KORVID_WRITE_RECORD(KORVID_NOTICE_FIELDS, notice, fields::Form::Interface);
}

Json to_json(NoticesChanged const& changed)
{
    Json list = Json::array();
    for (auto const& notice : changed.notices)
        list.push_back(to_json(notice));
    Json out = Json::object();
    out["notices"] = std::move(list);
    out["raised"] = changed.raised ? to_json(*changed.raised) : Json(nullptr);
    return out;
}

}
