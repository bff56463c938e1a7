#include "managers/history/history_manager.hpp"

namespace korvid::managers::history {

HistorySettings HistorySettings::from_store(settings::SettingsStore& store)
{
    // Read afresh on every call: settings are never cached.
    return {
        [&store] { return settings::get_settings(store).recording_retention_period; },
        [&store] { return settings::get_settings(store).history_limit; },
    };
}

}
