/*
 * Passes the setting on as one enable or disable call, without first asking the service for its
 * current state; a null service is logged and aborts the process.
 */
#include "autostart/autostart.hpp"

#include "utils/logging.hpp"

#include <cstdlib>

namespace korvid::autostart {

void apply_autostart_setting(shell::LaunchAtLogin const* service, bool enabled)
{
    if (!service) {
        log::error(kLogTarget, "apply_autostart_setting: the launch-at-login service is not registered");
        std::abort();
    }
    auto const done = enabled ? service->enable() : service->disable();
    if (!done)
        log::warn(kLogTarget, "Failed to apply autostart setting (enabled={}): {}", enabled, done.error().message());
}

}
