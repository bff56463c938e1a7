#pragma once
// The microphone permission status and the privacy page. The switches are read through the
// capture library's consent store; Linux's store allows everything.

#include "utils/json_fwd.hpp"
#include "utils/result.hpp"
#include "vesko-recorder/backend/permission.hpp"

namespace korvid::commands::audio {

enum class PermissionAccess { Allowed, Denied, Unknown };
std::string_view permission_access_name(PermissionAccess);

struct WindowsMicrophonePermissionStatus {
    bool supported { true };
    PermissionAccess overall_access { PermissionAccess::Unknown };
    PermissionAccess device_access { PermissionAccess::Unknown };
    PermissionAccess app_access { PermissionAccess::Unknown };
    PermissionAccess desktop_app_access { PermissionAccess::Unknown };
};
Json to_json(WindowsMicrophonePermissionStatus const&);

// "allow" and "deny" in any letter case; anything else, or nothing, is unknown.
PermissionAccess read_consent_value(vesko::recorder::ConsentStore const&, vesko::recorder::ConsentRoot, std::string_view key_path);
PermissionAccess overall_access(PermissionAccess device, PermissionAccess app, PermissionAccess desktop_app);

WindowsMicrophonePermissionStatus get_windows_microphone_permission_status(
    vesko::recorder::ConsentStore const& store = vesko::recorder::AllowingConsentStore {});

// This system has no microphone privacy page to open: the command fails with its text rather
// than report a page that never appeared.
Result<void> open_microphone_privacy_settings();

}
