#include "shortcut/settings_commands/settings_commands.hpp"

#include "korvid/settings/dictionary_terms.hpp"
#include "korvid/text/dictionary.hpp"
#include "utils/utf8.hpp"

#include <algorithm>
#include <utility>

namespace korvid::shortcut::settings_commands {

namespace {

constexpr std::size_t kMaxTriggerChars = 60;
constexpr std::size_t kMaxExpansionChars = 4000;
constexpr std::uint32_t kMaxMinWordsForLlm = 50;
constexpr std::uint8_t kMaxMicSensitivity = 100;

// The first `count` characters (code points) of a UTF-8 text.
void keep_first_chars(std::string& text, std::size_t count)
{
    std::size_t offset = 0;
    for (std::size_t kept = 0; kept < count && offset < text.size(); ++kept)
        offset += utils::decode_utf8(text, offset).length;
    text.resize(offset);
}

std::vector<std::string> dictionary_terms(std::string_view dictionary) { return text::parse_dictionary(dictionary).terms; }

}

void sanitize_korvid_settings(settings::KorvidSettings& korvid)
{
    std::erase_if(korvid.snippets, [](auto const& s) { return utils::trim_unicode_white_space(s.trigger).empty(); });
    for (auto& snippet : korvid.snippets) {
        keep_first_chars(snippet.trigger, kMaxTriggerChars);
        keep_first_chars(snippet.expansion, kMaxExpansionChars);
    }
    korvid.min_words_for_llm = std::min(korvid.min_words_for_llm, kMaxMinWordsForLlm);
    korvid.mic_sensitivity = std::min(korvid.mic_sensitivity, kMaxMicSensitivity);
}

Result<void> update_custom_words(SettingsCommandContext& context, std::vector<std::string> words)
{
    TRY(change_settings(context.settings, [&](settings::AppSettings& s) { s.custom_words = std::move(words); }));
    return {};
}

Result<void> update_korvid_settings(SettingsCommandContext& context, settings::KorvidSettings korvid,
    std::function<void(settings::VadBackend)> const& rebuild_detector)
{
    sanitize_korvid_settings(korvid);
    auto const new_sensitivity = korvid.mic_sensitivity;
    std::uint8_t previous_sensitivity = 0;
    settings::VadBackend backend {};
    // The key field comes back as the mask while the page changed nothing about the key; an empty
    // one removes the stored key, any other text replaces it. The record itself holds no key.
    auto const key = std::exchange(korvid.cloud_asr_api_key, std::string());
    // Every profile change of a page without a key sends "": the keyring is only asked to remove
    // a key that it holds.
    bool const removes_nothing = key.empty() && !TRY(settings::holds_cloud_asr_api_key(context.settings));
    if (key != settings::kStoredKeyMask && !removes_nothing)
        TRY(settings::set_cloud_asr_api_key(context.settings, key));
    TRY(change_settings(context.settings, [&](settings::AppSettings& s) {
        previous_sensitivity = s.korvid.mic_sensitivity;
        backend = s.vad_backend;
        auto const old_terms = dictionary_terms(s.korvid.dictionary);
        auto const new_terms = dictionary_terms(korvid.dictionary);
        s.custom_words = settings::join_dictionary_terms(s.custom_words, old_terms, new_terms);
        s.korvid = std::move(korvid);
    }));
    if (new_sensitivity != previous_sensitivity && rebuild_detector)
        rebuild_detector(backend);
    return {};
}

}
