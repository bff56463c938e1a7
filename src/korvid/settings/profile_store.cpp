#include "korvid/settings/profile_store.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/settings/dictionary_terms.hpp"

#include <utility>

namespace korvid::settings {

namespace {

inline constexpr std::size_t max_term_chars = 60;

}

std::vector<std::string> dictionary_plain_terms(std::string_view dictionary)
{
    namespace text = audio_toolkit::text;
    std::vector<std::string> terms;
    while (!dictionary.empty()) {
        auto const end = dictionary.find('\n');
        auto line = dictionary.substr(0, end);
        dictionary = end == std::string_view::npos ? std::string_view() : dictionary.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (line.empty() || line.front() == '#' || line.find("->") != std::string_view::npos)
            continue;
        if (text::char_count(line) <= max_term_chars)
            terms.emplace_back(line);
    }
    return terms;
}

KorvidSettings store_korvid_profile(SettingsStore& store, KorvidSettings profile)
{
    KorvidSettings previous;
    update_settings(store, [&](AppSettings& settings) {
        auto const old_terms = dictionary_plain_terms(settings.korvid.dictionary);
        auto const new_terms = dictionary_plain_terms(profile.dictionary);
        settings.custom_words = join_dictionary_terms(settings.custom_words, old_terms, new_terms);
        previous = std::exchange(settings.korvid, std::move(profile));
    });
    return previous;
}

}
