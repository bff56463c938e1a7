/*
 * Reads the microphone consent switches from a store handed in by the caller and folds them into
 * one status for the interface. Three switches are read one by one, each becoming allowed, denied
 * or unknown, and a fixed order of precedence then forms the overall answer. The JSON form carries
 * the lower-case names of these states.
 */
#include "utils/json.hpp"

#include "commands/audio/permission_commands.hpp"

#include <algorithm>

namespace korvid::commands::audio {

namespace rec = vesko::recorder;

std::string_view permission_access_name(PermissionAccess access)
{
    // The switch has no default branch, so compilers can warn when a new state is not handled.
    // Unknown leaves the switch and takes the last return.
    switch (access) {
    case PermissionAccess::Allowed:
        return "allowed";
    case PermissionAccess::Denied:
        return "denied";
    case PermissionAccess::Unknown:
        break;
    }
    return "unknown";
}

Json to_json(WindowsMicrophonePermissionStatus const& status)
{
    return Json { { "supported", status.supported }, { "overall_access", permission_access_name(status.overall_access) },
        { "device_access", permission_access_name(status.device_access) },
        { "app_access", permission_access_name(status.app_access) },
        { "desktop_app_access", permission_access_name(status.desktop_app_access) } };
}

PermissionAccess read_consent_value(rec::ConsentStore const& store, rec::ConsentRoot root, std::string_view key_path)
{
    auto value = store.read_value(root, key_path);
    if (!value)
        return PermissionAccess::Unknown;
    // Folds A to Z in place, whatever the locale, so "Allow" and "ALLOW" both match below.
    std::transform(value->begin(), value->end(), value->begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    if (*value == "allow")
        return PermissionAccess::Allowed;
    if (*value == "deny")
        return PermissionAccess::Denied;
    return PermissionAccess::Unknown;
}

// A denied device switch beats everything; after it a known desktop switch decides alone, even
// against the app switch. For example, device unknown, app denied and desktop allowed gives
// allowed. With the desktop switch unknown, allowed needs both others: device allowed and app
// unknown stays unknown.
PermissionAccess overall_access(PermissionAccess device, PermissionAccess app, PermissionAccess desktop_app)
{
    if (device == PermissionAccess::Denied)
        return PermissionAccess::Denied;
    if (desktop_app != PermissionAccess::Unknown)
        return desktop_app;
    if (app == PermissionAccess::Denied)
        return PermissionAccess::Denied;
    if (device == PermissionAccess::Allowed && app == PermissionAccess::Allowed)
        return PermissionAccess::Allowed;
    return PermissionAccess::Unknown;
}

Result<void> open_microphone_privacy_settings()
{
    return Error("Failed to open Windows microphone privacy settings: this system has no microphone privacy page");
}

WindowsMicrophonePermissionStatus get_windows_microphone_permission_status(rec::ConsentStore const& store)
{
    std::string const desktop = std::string(rec::kConsentKeyPath) + rec::kConsentDesktopSuffix;
    WindowsMicrophonePermissionStatus status;
    // The device switch is read from the machine-wide root, the other two from the current user's.
    status.device_access = read_consent_value(store, rec::ConsentRoot::LocalMachine, rec::kConsentKeyPath);
    status.app_access = read_consent_value(store, rec::ConsentRoot::CurrentUser, rec::kConsentKeyPath);
    status.desktop_app_access = read_consent_value(store, rec::ConsentRoot::CurrentUser, desktop);
    status.overall_access = overall_access(status.device_access, status.app_access, status.desktop_app_access);
    return status;
}

}
