#pragma once

// The part of the application core that a headless request needs: the settings, the model
// manager and the transcription manager with the engine behind it. The windowed application
// builds the whole core (lib/app_core.hpp) on top of it; a headless run builds only this, so
// its library links nothing of recording, history, downloads or the local model.

#include "events/event_emitter.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "notices/notice_store.hpp"
#include "settings/settings.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvid {

struct EngineCore {
    std::unique_ptr<settings::SettingsStore> settings;
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<notices::NoticeStore> notices;
    std::shared_ptr<managers::model::ModelManager> models;
    std::optional<managers::transcription::TranscriptionManager> transcription;
    // Where "resources/models/..." ship, as resolved for this run.
    std::optional<std::filesystem::path> resource_dir;
};

struct EngineCoreOptions {
    // The shell's emitter and the notice store; events are dropped and a store of its own is made when absent.
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<notices::NoticeStore> notices;
    // Where "resources/models/..." ship; the executable's folder by default.
    std::optional<std::filesystem::path> resource_dir;
    // Stand-ins for the process's stores and folders.
    std::function<Result<std::unique_ptr<settings::SettingsStore>>()> open_settings;
    std::optional<managers::model::ModelManagerOptions> model_options;
    managers::transcription::TranscriptionManagerOptions transcription_options;
};

// The folder of the running executable.
std::optional<std::filesystem::path> executable_dir();
// The resource folder for an executable folder: the folder itself when "resources" lies beside
// the program (a build), else "../share/korvid" when that holds them (an installed program).
std::filesystem::path resolve_resource_dir(std::filesystem::path const& executable_dir);

// Builds the settings, the model manager and the transcription manager, in that order; `services`
// brings what the transcription manager asks of the rest of the core (its events, notices and
// resource folder are filled in here). A failure is the fatal start-up text ("Failed to
// initialize model manager: ..."); what was built before it stays in `core`.
Result<void> build_engine_core(
    EngineCore& core, EngineCoreOptions options, managers::transcription::TranscriptionServices services = {});

}
