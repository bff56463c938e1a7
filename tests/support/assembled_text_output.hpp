#pragma once

// The text output as the application assembles it, with settings of its own in a new folder, for
// the desktop tests that give it the session's real roads (keys, clipboard, window list).

#include "clipboard/input.hpp"
#include "clipboard/text_output.hpp"
#include "credentials/credential_store.hpp"
#include "settings/settings.hpp"
#include "support/english_environment.hpp"
#include "support/temp_dir.hpp"
#include "utils/main_thread.hpp"

#include <memory>

namespace korvid::testing {

struct AssembledTextOutput {
    AssembledTextOutput()
    {
        app.settings = &store;
        app.main_thread = &main.main();
        app.input = std::make_shared<clipboard::input::InputSimulationState>();
    }
    AssembledTextOutput(AssembledTextOutput const&) = delete;
    AssembledTextOutput& operator=(AssembledTextOutput const&) = delete;

    TempDir folder;
    settings::SettingsStore store { folder.path(), std::make_shared<credentials::MemoryCredentialStore>(), english_environment() };
    utils::MainLoopThread main;
    clipboard::TextOutput app;
};

}
