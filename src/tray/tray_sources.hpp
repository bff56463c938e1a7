/*
 * Bundles the stores and callbacks that the tray's inputs are read from, so that one call can
 * gather them.
 */
#pragma once

// The snapshot's sources read from the running managers.

#include "managers/model/model_manager.hpp"
#include "notices/notice_store.hpp"
#include "settings/settings_store.hpp"
#include "tray/tray_snapshot.hpp"

#include <functional>
#include <memory>

namespace korvid::tray {

struct TraySources {
    // Not owned. This pointer, `notices` and `models` are dereferenced without a check and must be
    // set; the callbacks may stay empty.
    settings::SettingsStore* settings { nullptr };
    std::shared_ptr<notices::NoticeStore> notices;
    std::shared_ptr<managers::model::ModelManager> models;
    std::function<bool()> model_loaded;
    std::function<bool()> file_job_running;
    std::function<bool()> light_theme;
};

TrayInputs read_tray_inputs(TraySources const&);

}
