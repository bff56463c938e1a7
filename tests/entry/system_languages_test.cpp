/*
 * Checks how the preferred languages follow from the locale variables, and that the list is built
 * once and shared. The first test answers the lookups from a map, so the machine's own locale
 * plays no part. The second lets eight threads ask one SystemLanguageOnce together and compares
 * the addresses they get.
 */
#include "system_languages/system_languages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    // LC_ALL goes before LC_MESSAGES, and that before LANG; an empty LC_ALL is passed over.
    // LANGUAGE entries come ahead of the locale's own: "de::de_DE" with LANG de_DE.UTF-8 gives de
    // and de-DE, the empty entry and the repeated de-DE dropped.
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
        // A note comes exactly when the list is empty.
        EXPECT_EQ(result.note.has_value(), c.expected.empty()) << ::testing::PrintToString(c.env);
    }
}

TEST(SystemLanguages, BuiltOnceForConcurrentFirstCallers)
{
    // A slow source keeps the first build running while the other callers arrive.
    std::atomic<int> builds { 0 };
    SystemLanguageOnce list([&] {
        builds += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return SystemLanguages { { "de-DE", "en-US" }, std::nullopt };
    });
    constexpr int kCallers = 8;
    std::atomic<int> waiting { kCallers };
    SystemLanguages const* seen[kCallers] {};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            waiting -= 1;
            // Holds each thread until all eight have counted themselves off, so their calls to
            // get() fall together.
            while (waiting > 0)
                std::this_thread::yield();
            // Each thread writes only its own slot, and the slots are read after the joins, so
            // they need no lock.
            seen[i] = &list.get();
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(builds, 1);
    for (auto const* value : seen) {
        ASSERT_EQ(value, seen[0]);
        EXPECT_EQ(value->languages, (std::vector<std::string> { "de-DE", "en-US" }));
    }
    EXPECT_EQ(&list.get(), seen[0]);
    EXPECT_EQ(builds, 1);
}

}
}
