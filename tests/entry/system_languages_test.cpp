#include "system_languages/system_languages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace korvid::system_languages {
namespace {

TEST(SystemLanguages, ReadFromTheLocaleEnvironment)
{
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::vector<std::string> expected;
    };
    std::vector<Case> const cases = {
        { { { "LANG", "de_DE.UTF-8" } }, { "de-DE" } },
        { { { "LANGUAGE", "de_AT:de:en_US" }, { "LANG", "de_DE.UTF-8" } }, { "de-AT", "de", "en-US", "de-DE" } },
        { { { "LC_ALL", "fr_CH.UTF-8@euro" }, { "LC_MESSAGES", "it_IT" }, { "LANG", "es_ES" } }, { "fr-CH" } },
        { { { "LC_MESSAGES", "it_IT.UTF-8" }, { "LANG", "es_ES" } }, { "it-IT" } },
        { { { "LC_ALL", "" }, { "LANG", "zh_TW.UTF-8" } }, { "zh-TW" } },
        // Under the C locale gettext ignores LANGUAGE: no preferred language at all.
        { { { "LANGUAGE", "de" }, { "LANG", "C.UTF-8" } }, {} },
        { { { "LANGUAGE", "de" } }, {} },
        { { { "LANG", "POSIX" } }, {} },
        { {}, {} },
        { { { "LANGUAGE", "de::de_DE" }, { "LANG", "de_DE.UTF-8" } }, { "de", "de-DE" } },
    };
    for (auto const& c : cases) {
        auto const result = read_system_languages([&](char const* name) -> std::optional<std::string> {
            auto found = c.env.find(name);
            return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
        EXPECT_EQ(result.languages, c.expected) << ::testing::PrintToString(c.env);
        EXPECT_EQ(result.note.has_value(), c.expected.empty()) << ::testing::PrintToString(c.env);
    }
}

TEST(SystemLanguages, BuiltOnceForConcurrentFirstCallers)
{
    SystemLanguages const* seen[2] {};
    std::thread first([&] { seen[0] = &system_language_list(); });
    std::thread second([&] { seen[1] = &system_language_list(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
}

}
}
