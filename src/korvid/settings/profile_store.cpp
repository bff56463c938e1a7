/*
 * Swaps a new dictation profile into the application settings and carries its dictionary terms
 * over into the custom words, all inside one update callback.
 */
#include "korvid/settings/profile_store.hpp"

#include "korvid/settings/dictionary_terms.hpp"
#include "korvid/text/dictionary.hpp"

#include <utility>

namespace korvid::settings {

KorvidSettings store_korvid_profile(SettingsStore& store, KorvidSettings profile)
{
    KorvidSettings previous;
    update_settings(store, [&](AppSettings& settings) {
        // Both dictionaries are read before the exchange below overwrites one and moves the other
        // away.
        auto const old_terms = text::parse_dictionary(settings.korvid.dictionary).terms;
        auto const new_terms = text::parse_dictionary(profile.dictionary).terms;
        settings.custom_words = join_dictionary_terms(settings.custom_words, old_terms, new_terms);
        previous = std::exchange(settings.korvid, std::move(profile));
    });
    return previous;
}

}
