/*
 * Derives an ordered list of language tags without duplicates from locale variables.
 * read_system_languages picks the effective locale, puts the LANGUAGE entries before it and passes
 * each name through locale_to_tag, which drops what cannot be a tag. The environment lookup is
 * passed in, and system_language_list supplies the real one and caches the result through
 * SystemLanguageOnce.
 */
#include "system_languages/system_languages.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvid::system_languages {

std::optional<std::string> locale_to_tag(std::string_view name)
{
    auto const end = name.find_first_of(".@");
    name = name.substr(0, end);
    // Tested after the suffix is cut, so "C.UTF-8" counts as "C" too.
    if (name.empty() || name == "C" || name == "POSIX")
        return std::nullopt;
    std::string tag;
    for (char c : name) {
        if (c == '_')
            c = '-';
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed)
            return std::nullopt;
        tag.push_back(c);
    }
    return tag;
}

SystemLanguages read_system_languages(std::function<std::optional<std::string>(char const*)> const& getenv)
{
    auto nonempty = [&](char const* name) -> std::optional<std::string> {
        auto value = getenv(name);
        // A variable set to an empty text counts as unset, so an empty LC_ALL lets LANG decide.
        if (value && !value->empty())
            return value;
        return std::nullopt;
    };

    std::optional<std::string> locale;
    for (char const* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        if ((locale = nonempty(name)))
            break;
    }
    auto const locale_tag = locale ? locale_to_tag(*locale) : std::nullopt;

    SystemLanguages result;
    auto add = [&](std::optional<std::string> tag) {
        if (tag && std::find(result.languages.begin(), result.languages.end(), *tag) == result.languages.end())
            result.languages.push_back(std::move(*tag));
    };
    // gettext ignores LANGUAGE when the locale is C: the user asked for untranslated output.
    if (locale_tag) {
        // With LANGUAGE "de:en_US:de" and LANG "en_US.UTF-8" the result is "de", "en-US": repeats
        // keep their first, more preferred place. Empty entries yield no tag and are skipped.
        if (auto const list = nonempty("LANGUAGE")) {
            std::string_view rest = *list;
            while (!rest.empty()) {
                auto const colon = rest.find(':');
                add(locale_to_tag(rest.substr(0, colon)));
                rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            }
        }
        add(locale_tag);
    }
    if (result.languages.empty())
        result.note = "The environment names no preferred languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG)";
    return result;
}

SystemLanguages const& SystemLanguageOnce::get()
{
    // If the source throws, the flag stays unset and the next get() tries again.
    std::call_once(m_once, [this] { m_value = m_source(); });
    return *m_value;
}

SystemLanguages const& system_language_list()
{
    static SystemLanguageOnce list([] {
        return read_system_languages([](char const* name) -> std::optional<std::string> {
            if (char const* text = std::getenv(name))
                return std::string(text);
            return std::nullopt;
        });
    });
    return list.get();
}

}
