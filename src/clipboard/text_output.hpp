#pragma once

// The handle through which the text output reaches the rest of the application: the settings,
// the main thread, the input-simulation state and the desktop's clipboard and windows. Cheap to
// copy; threads that outlive a call (the reliable paste's) keep their own copy.

#include "platform/clipboard/clipboard.hpp"
#include "platform/focus/window_system.hpp"
#include "utils/main_thread.hpp"

#include <memory>

namespace korvid::settings {
class SettingsStore;
}

namespace korvid::clipboard {

namespace input {
class InputSimulationState;
}

struct TextOutput {
    settings::SettingsStore* settings { nullptr };
    utils::MainThread* main_thread { nullptr };
    std::shared_ptr<input::InputSimulationState> input;
    std::shared_ptr<platform::clipboard::Clipboard> clipboard;
    std::shared_ptr<platform::focus::WindowSystem> windows;
    std::shared_ptr<platform::focus::IntegrityProbe> integrity;
};

}
