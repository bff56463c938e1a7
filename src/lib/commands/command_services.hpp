#pragma once

// What the command bodies reach: the application core's stores and managers, and the services
// of the subsystems that serve commands. A service that is absent makes its commands answer a
// clear error instead of doing half of their work.

#include "commands/app/app_commands.hpp"
#include "commands/history/history_commands.hpp"
#include "shortcut/settings_commands/settings_commands.hpp"
#include "utils/clock.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvid {
struct AppCore;
}
namespace korvid::events {
class EventEmitter;
}
namespace korvid::notices {
class NoticeStore;
}
namespace korvid::managers::model {
class ModelManager;
}
namespace korvid::managers::model::download {
class ModelDownloader;
}
namespace korvid::managers::transcription {
class TranscriptionManager;
}
namespace korvid::managers::audio {
class AudioRecordingManager;
}
namespace korvid::managers::history {
class HistoryManager;
}
namespace korvid::local_llm {
class LocalLlm;
}
namespace korvid::clipboard::input {
class InputSimulationState;
}
namespace korvid::platform::input {
class InputSimulator;
}

namespace korvid::commands {

struct CommandServices {
    settings::SettingsStore* settings { nullptr };
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<notices::NoticeStore> notices;
    std::shared_ptr<managers::model::ModelManager> models;
    std::shared_ptr<managers::model::download::ModelDownloader> downloads;
    managers::transcription::TranscriptionManager* transcription { nullptr };
    std::shared_ptr<managers::audio::AudioRecordingManager> recording;
    managers::history::HistoryManager* history { nullptr };
    std::shared_ptr<local_llm::LocalLlm> local_llm;
    std::shared_ptr<history::TranscriptionJobQueue> jobs;
    std::shared_ptr<shortcut::settings_commands::AppHooks> hooks;
    std::shared_ptr<shortcut::settings_commands::ShortcutOperations> shortcuts;
    // The key-input state text output uses, created by `initialize_input_injection` through
    // `open_input_simulator` (by default the session's: XTest on $DISPLAY, or the Wayland
    // virtual keyboard).
    std::shared_ptr<clipboard::input::InputSimulationState> input;
    std::function<Result<std::unique_ptr<platform::input::InputSimulator>>()> open_input_simulator;
    // The shell's window and the coordinator's cancellation; absent until they exist.
    std::function<void()> show_main_window;
    std::function<void()> cancel_current_operation;

    // The folders and the opener of the general commands; the process's by default.
    std::function<Result<std::filesystem::path>()> app_data_dir;
    std::function<Result<std::filesystem::path>()> log_dir;
    std::function<Result<void>(std::filesystem::path const&)> open_path;
    std::optional<std::filesystem::path> resource_dir;
    std::shared_ptr<utils::Clock const> clock { utils::system_clock() };

    // The stores and managers of the core (which must outlive the dispatcher), with the
    // process's folders and opener; the job queue is the core's background transcription.
    static CommandServices from_core(AppCore&);
};

}
