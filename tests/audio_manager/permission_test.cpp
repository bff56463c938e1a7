/*
 * Checks how the texts of the microphone consent switches become one access decision. The first
 * test asks without a store and expects the fixed answer for Linux. The second fills a scripted
 * store from each row of a table, passes it in and compares the overall access, so the decision
 * code reads its switches through read_value.
 */
#include "commands/audio/permission_commands.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace korvid;
using namespace korvid::commands::audio;
namespace rec = vesko::recorder;

namespace {

// Switch texts by where they live; a missing entry is a missing key.
class ScriptedConsent final : public rec::ConsentStore {
public:
    // The root is part of the key because the device and the app switch share one path and differ
    // only in their root.
    std::map<std::pair<rec::ConsentRoot, std::string>, std::string> values;
    std::optional<std::string> read_value(rec::ConsentRoot root, std::string_view path) const override
    {
        auto const found = values.find({ root, std::string(path) });
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
};

// The switch for desktop programs lies below the app switch, so its path is the common one with a
// suffix.
std::string const kDesktop = std::string(rec::kConsentKeyPath) + rec::kConsentDesktopSuffix;

}

TEST(MicrophonePermission, LinuxAllowsEverything)
{
    EXPECT_EQ(json::dump(to_json(get_windows_microphone_permission_status())),
        R"({"supported":true,"overall_access":"allowed","device_access":"allowed","app_access":"allowed","desktop_app_access":"allowed"})");
}

TEST(MicrophonePermission, DecisionTable)
{
    using enum PermissionAccess;
    struct Case {
        char const* device;
        char const* app;
        char const* desktop; // nullptr: the key is missing
        PermissionAccess overall;
    };
    // A denied device decides alone, and a missing device text gives Unknown even when the app
    // allows. With the device allowed, the desktop text decides if it can be read, so Allow, Deny,
    // Allow ends as Allowed. If it is missing or unreadable like maybe, the app text decides. Case
    // does not matter.
    Case const cases[] = {
        { nullptr, nullptr, nullptr, Unknown },
        { "Deny", nullptr, "Allow", Denied },
        { "Allow", "Deny", "Allow", Allowed },
        { "Allow", "Allow", nullptr, Allowed },
        { nullptr, "Allow", nullptr, Unknown },
        { "aLLoW", "ALLOW", "maybe", Allowed },
        { "Allow", "dEnY", nullptr, Denied },
        { "Allow", "Allow", "Deny", Denied },
    };
    for (auto const& c : cases) {
        ScriptedConsent store;
        // A null leaves the entry out altogether, so read_value returns nullopt and not an empty
        // text.
        if (c.device)
            store.values[{ rec::ConsentRoot::LocalMachine, rec::kConsentKeyPath }] = c.device;
        if (c.app)
            store.values[{ rec::ConsentRoot::CurrentUser, rec::kConsentKeyPath }] = c.app;
        if (c.desktop)
            store.values[{ rec::ConsentRoot::CurrentUser, kDesktop }] = c.desktop;
        auto const status = get_windows_microphone_permission_status(store);
        EXPECT_TRUE(status.supported);
        EXPECT_EQ(status.overall_access, c.overall)
            << (c.device ? c.device : "-") << " " << (c.app ? c.app : "-") << " " << (c.desktop ? c.desktop : "-");
    }
}
