#pragma once

// The interface of every entry of the action map. The coordinator runs the dictation bindings'
// entries; the shortcut handler runs the others (cancel, test). Both operations run on the
// caller's thread and report their outcome through side effects only.

#include <string>

namespace korvid::actions {

struct DictationApp;

class ShortcutAction {
public:
    virtual ~ShortcutAction() = default;
    virtual void start(DictationApp& app, std::string const& binding_id, std::string const& shortcut) const = 0;
    virtual void stop(DictationApp& app, std::string const& binding_id, std::string const& shortcut) const = 0;
};

}
