#pragma once

// The user's preferred languages, read once per process from the POSIX locale environment.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvid::system_languages {

inline constexpr char kLogTarget[] = "korvid_app_lib::system_languages";

struct SystemLanguages {
    std::vector<std::string> languages; // BCP 47 tags, most preferred first ("de-DE")
    std::optional<std::string> note;     // why the list is empty, when it is
    bool operator==(SystemLanguages const&) const = default;
};

// The process-wide list: built from the environment on the first call, the same value after.
SystemLanguages const& system_language_list();

// Builds the list from `source` on the first get() and keeps it; concurrent first callers wait
// for that one build, later callers read it without locking.
class SystemLanguageOnce {
public:
    explicit SystemLanguageOnce(std::function<SystemLanguages()> source) : m_source(std::move(source)) {}
    SystemLanguages const& get();

private:
    std::function<SystemLanguages()> m_source;
    std::once_flag m_once;
    std::optional<SystemLanguages> m_value;
};

// Builds the list from an environment lookup: LANGUAGE (colon-separated, ignored under the C
// locale as gettext does), then the first set one of LC_ALL, LC_MESSAGES and LANG.
SystemLanguages read_system_languages(std::function<std::optional<std::string>(char const*)> const& getenv);

// "de_DE.UTF-8@euro" -> "de-DE"; nullopt for "C", "POSIX" and empty names.
std::optional<std::string> locale_to_tag(std::string_view locale_name);

}
