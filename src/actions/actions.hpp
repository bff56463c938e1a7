#pragma once

// The action map and the dictation's start and stop: every binding that does something on a
// press or release is backed by one action; the three dictation bindings start a recording and
// hand it to the transcription task when they stop.

#include "actions/dictation_app.hpp"
#include "actions/shortcut_action.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace korvid::transcription_coordinator {
struct CoordinatorDeps;
}

namespace korvid::actions {

class TranscribeAction final : public ShortcutAction {
public:
    TranscribeAction(bool post_process, bool command_mode) : post_process(post_process), command_mode(command_mode) { }
    void start(DictationApp&, std::string const& binding_id, std::string const& shortcut) const override;
    void stop(DictationApp&, std::string const& binding_id, std::string const& shortcut) const override;
    bool const post_process;
    bool const command_mode;
};

class CancelAction final : public ShortcutAction {
public:
    void start(DictationApp&, std::string const&, std::string const&) const override;
    void stop(DictationApp&, std::string const&, std::string const&) const override { }
};

class TestAction final : public ShortcutAction {
public:
    void start(DictationApp&, std::string const& binding_id, std::string const& shortcut) const override;
    void stop(DictationApp&, std::string const& binding_id, std::string const& shortcut) const override;
};

using ActionMap = std::unordered_map<std::string, std::shared_ptr<ShortcutAction const>>;
// Built on first use, never changed afterwards.
ActionMap const& action_map();
ShortcutAction const* find_action(std::string_view binding_id);

// Stops a recording or transcription in progress and returns everything to idle: closes the
// live feed, advances the operation generation, ends a transcribing worker request, hides the
// overlay and tells the coordinator. The tray, the cancel binding and the command layer call it.
void cancel_current_operation(DictationApp&);

// The coordinator over this application's action map, recording flag and event sink.
transcription_coordinator::CoordinatorDeps coordinator_deps(DictationApp&);
// Starts the coordinator thread and registers its sender in `app`.
std::thread start_coordinator(DictationApp&);

}
