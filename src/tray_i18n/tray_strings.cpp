/*
 * Chooses the row of texts for a locale tag and copies it into named fields, from which
 * notice_title then picks the text for a notice code. The search goes from the exact tag to the
 * general language, with English as the last resort. Rows hold their texts by position only, so
 * their order and the order of reading in copy_row must agree.
 */
#include "tray_i18n/tray_strings.hpp"

#include "utils/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korvid::tray_i18n {

namespace {

// Brings tags to one spelling for comparison: "zh_TW" becomes "zh-tw".
std::string normalized_tag(std::string_view tag)
{
    auto out = utils::ascii_lower(tag);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Each call of next takes the following text, so the 25 statements use indexes 0 to 24 and their
// order is the mapping. Swapping two lines would swap two texts without any error; a new field
// needs the same place here and in the rows, and a higher kTrayStringCount.
TrayStrings copy_row(detail::LocaleRow const& row)
{
    auto const& t = row.texts;
    std::size_t i = 0;
    auto next = [&] { return std::string(t[i++]); };
    TrayStrings s;
    s.auto_language = next();
    s.cancel = next();
    s.check_updates = next();
    s.command_failed = next();
    s.copy_last_transcript = next();
    s.file_post_process_failed = next();
    s.file_transcription_failed = next();
    s.language = next();
    s.mic_permission_denied = next();
    s.microphone_silent = next();
    s.model = next();
    s.model_load_failed = next();
    s.no_microphone = next();
    s.no_model_selected = next();
    s.other_languages = next();
    s.paste_blocked_elevated = next();
    s.paste_failed = next();
    s.post_process_failed = next();
    s.quit = next();
    s.recording_failed = next();
    s.secure_input_warning = next();
    s.settings = next();
    s.shortcut_taken = next();
    s.transcription_failed = next();
    s.unload_model = next();
    return s;
}

// Compares exactly, case included, so callers must pass the table's own spelling; null when no row
// has the code.
detail::LocaleRow const* find_row(std::string_view code)
{
    for (auto const& row : detail::locale_rows()) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

}

std::optional<settings::ChineseScript> normalize_locale(std::string_view tag)
{
    return settings::chinese_script_for_language(tag);
}

TrayStrings tray_strings_for_locale(std::optional<std::string_view> tag)
{
    auto const normalized = normalized_tag(tag.value_or("en"));
    for (auto const& row : detail::locale_rows()) {
        // The tag is already in lower case, so the row's code has to be lowered too, or "zh-TW"
        // would never match.
        if (utils::ascii_lower(row.code) == normalized)
            return copy_row(row);
    }
    std::string key;
    // Reached when no row has the whole tag. Chinese tags go by script, so both traditional
    // scripts share the "zh-TW" row. Other tags are cut at the first hyphen: "de-at" becomes "de",
    // and a tag without a hyphen stays whole.
    switch (normalize_locale(normalized).value_or(settings::ChineseScript::AsTranscribed)) {
    case settings::ChineseScript::TraditionalTw:
    case settings::ChineseScript::TraditionalHk:
        key = "zh-TW";
        break;
    case settings::ChineseScript::Simplified:
        key = "zh";
        break;
    case settings::ChineseScript::AsTranscribed:
        key = normalized.substr(0, normalized.find('-'));
        break;
    }
    if (auto const* row = find_row(key))
        return copy_row(*row);
    // Without an English row there is nothing left to fall back on, so the process stops here.
    auto const* english = find_row("en");
    if (!english) {
        std::fputs("English translations must exist\n", stderr);
        std::abort();
    }
    return copy_row(*english);
}

// The result refers into `s`, so it must not be used after `s` is gone.
std::string const& notice_title(TrayStrings const& s, notices::NoticeCode code)
{
    using C = notices::NoticeCode;
    switch (code) {
    case C::TranscriptionFailed: return s.transcription_failed;
    case C::PasteFailed: return s.paste_failed;
    case C::PasteBlockedElevated: return s.paste_blocked_elevated;
    case C::NoMicrophone: return s.no_microphone;
    case C::MicrophoneSilent: return s.microphone_silent;
    case C::MicPermissionDenied: return s.mic_permission_denied;
    case C::RecordingFailed: return s.recording_failed;
    case C::ModelLoadFailed: return s.model_load_failed;
    case C::NoModelSelected: return s.no_model_selected;
    case C::PostProcessFailed: return s.post_process_failed;
    case C::FileTranscriptionFailed: return s.file_transcription_failed;
    case C::FilePostProcessFailed: return s.file_post_process_failed;
    case C::CommandFailed: return s.command_failed;
    case C::ShortcutTaken: return s.shortcut_taken;
    }
    // Reached only by a value outside the cases above. Leaving out a default label lets the
    // compiler warn when a new code has no case.
    return s.command_failed;
}

// The list is built on the first call and not changed afterwards, so the returned span stays valid
// between calls.
std::span<std::string_view const> locale_codes()
{
    static std::vector<std::string_view> const codes = [] {
        std::vector<std::string_view> out;
        for (auto const& row : detail::locale_rows())
            out.push_back(row.code);
        return out;
    }();
    return codes;
}

}
