#pragma once

// The one place where command names are known: each front-end request is found by its exact
// name, checked against what the calling window may call, and run in its command's execution
// class; the answer is the body's JSON value or its error text. Whether a command is
// asynchronous comes from its interface description, so the dispatch and the front end's
// bindings never disagree.

#include "lib/commands/invocation.hpp"
#include "shell/command_call.hpp"
#include "utils/task_runner.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvid::commands {

inline constexpr char kLogTarget[] = "korvid_app_lib::commands";
inline constexpr char kMainWindow[] = "main";
inline constexpr char kOverlayWindow[] = "recording_overlay";
// Async tasks run several at once; the blocking work has the process's blocking pool.
inline constexpr std::size_t kCommandTaskThreads = 8;

enum class Execution {
    Synchronous, // decoded, run and answered on the delivering thread
    Asynchronous, // a task that decodes, runs and answers; the dispatch returns at once
    Blocking,     // asynchronous, its body on the blocking pool
    // Synchronous for the page, but its body may wait on a lock or a child process: it runs on
    // the blocking pool and answers when done, so the delivering (GTK main) thread never waits.
    Deferred,
};

// A body decodes its arguments from the invocation and answers a value or an error text.
using CommandBody = std::function<Result<Json>(Invocation const&)>;

struct CommandEntry {
    std::string name;
    CommandBody body;
    // The body runs on the blocking pool: for a command its description marks asynchronous, or a
    // synchronous one whose body may wait on a lock or a child process (it is then deferred).
    bool blocking { false };
    // The answer when the task ends abnormally (an exception escaped the body, or the task was
    // dropped before it ran); "{}" takes the description of that failure.
    std::string task_failure { "command task failed: {}" };
};

// Which commands a window may call: "main" every one, the overlay only what its page calls.
struct WindowAccess {
    // Window label -> the commands it may call; a window absent from the map calls nothing.
    std::unordered_map<std::string, std::vector<std::string>> allowed;
    std::string unrestricted_window { kMainWindow };

    static WindowAccess defaults();
    bool allows(std::string_view window, std::string_view command) const;
};

class CommandDispatcher {
public:
    // Each entry takes its execution class from its command's description and its blocking mark;
    // an entry without a description is a programming error.
    explicit CommandDispatcher(std::vector<CommandEntry>, WindowAccess = WindowAccess::defaults());
    ~CommandDispatcher();
    CommandDispatcher(CommandDispatcher const&) = delete;
    CommandDispatcher& operator=(CommandDispatcher const&) = delete;

    // True when a command bears the name: the call has been or will be answered by it (or refused
    // for its window). False when no command has the name; the call is not answered.
    bool invoke_handler(shell::CommandCall, shell::CommandReply);

    // The shell's handler: answers an unknown name with "Command <name> not found".
    void handle(shell::CommandCall, shell::CommandReply);
    shell::CommandHandler handler();

    std::vector<std::string_view> names() const;
    // The execution class of a registered command; none for a name no command bears.
    std::optional<Execution> execution(std::string_view name) const;

private:
    struct Registered {
        CommandEntry entry;
        Execution execution;
    };
    void run(std::shared_ptr<Registered const> const&, shell::CommandCall, shell::CommandReply);

    // Shared with the tasks in flight: a blocking task may outlive the dispatcher on the pool.
    std::vector<std::shared_ptr<Registered const>> m_entries;
    std::unordered_map<std::string_view, std::size_t> m_by_name;
    WindowAccess m_access;
    std::unique_ptr<utils::TaskRunner> m_tasks;
};

}
