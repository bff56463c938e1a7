/*
 * Routes a named command call to its registered body and sees that the caller gets one answer. The
 * constructor settles each command's execution class and indexes it by name; a call is then looked
 * up, checked against its window, and run either on the calling thread or as a task. Both routes
 * go through the same guarded runner, which turns an escaped exception into an error reply. Tasks
 * share ownership of their entry and pending reply, so neither depends on the dispatcher still
 * being alive.
 */
#include "lib/commands/dispatcher.hpp"

#include "lib/interface/commands.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>

namespace korvid::commands {

namespace {

// Every call is answered exactly once: a task that never runs (its pool went away) or whose body
// threw answers with the command's task-failure text instead of leaving the page waiting.
class PendingReply {
public:
    PendingReply(shell::CommandReply reply, std::string task_failure)
        : m_reply(std::move(reply))
        , m_task_failure(std::move(task_failure))
    {
    }
    ~PendingReply()
    {
        // `exchange` returns the previous flag, so the reply is sent here only if nothing answered
        // before the last owner let go.
        if (!m_answered.exchange(true))
            m_reply(Error(fmt::format(fmt::runtime(m_task_failure), "the task was cancelled before it ran")));
    }
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    void answer(Result<Json> result)
    {
        if (!m_answered.exchange(true))
            m_reply(std::move(result));
    }
    void fail(std::string_view description)
    {
        // The template is chosen per command, so it is parsed at run time and must be valid for
        // one string argument: "command task failed: {}" with "unknown exception" gives "command
        // task failed: unknown exception".
        answer(Error(fmt::format(fmt::runtime(m_task_failure), description)));
    }

private:
    shell::CommandReply m_reply;
    std::string m_task_failure;
    std::atomic<bool> m_answered { false };
};

Result<Json> run_body(CommandEntry const& entry, Json const& arguments)
{
    // The Invocation only refers to the name and arguments, so a body must not keep it after
    // returning.
    return entry.body(Invocation(entry.name, arguments));
}

// No exception from the body leaves this function. If the reply callback itself throws, the
// answered flag is already set, so the later `fail` sends nothing.
void run_guarded(CommandEntry const& entry, Json const& arguments, PendingReply& reply)
{
    try {
        reply.answer(run_body(entry, arguments));
    } catch (std::exception const& error) {
        log::error(kLogTarget, "Command {} failed: {}", entry.name, error.what());
        reply.fail(error.what());
    } catch (...) {
        log::error(kLogTarget, "Command {} failed with an unknown exception", entry.name);
        reply.fail("unknown exception");
    }
}

// Combines two flags: the description says whether the page sees the command as asynchronous, the
// entry whether its body may block. A synchronous description with `blocking` set, for example,
// gives Deferred.
Execution execution_of(CommandEntry const& entry)
{
    auto const* description = interface::find_command_description(entry.name);
    if (!description)
        throw std::logic_error("command without a description: " + entry.name);
    if (!description->is_async)
        return entry.blocking ? Execution::Deferred : Execution::Synchronous;
    return entry.blocking ? Execution::Blocking : Execution::Asynchronous;
}

}

WindowAccess WindowAccess::defaults()
{
    WindowAccess access;
    // What the overlay page calls: its notice card, mute and cancel buttons, and the settings it
    // reads on each show.
    access.allowed[kOverlayWindow]
        = { "dismiss_overlay_notice", "korvid_toggle_mic_mute", "cancel_operation", "get_app_settings" };
    return access;
}

bool WindowAccess::allows(std::string_view window, std::string_view command) const
{
    // Decided before the map is consulted, so this window needs no entry in `allowed`.
    if (window == unrestricted_window)
        return true;
    auto const found = allowed.find(std::string(window));
    if (found == allowed.end())
        return false;
    return std::find(found->second.begin(), found->second.end(), command) != found->second.end();
}

CommandDispatcher::CommandDispatcher(std::vector<CommandEntry> entries, WindowAccess access)
    : m_access(std::move(access))
    , m_tasks(std::make_unique<utils::TaskRunner>("command-tasks", kCommandTaskThreads))
{
    m_entries.reserve(entries.size());
    m_by_name.reserve(entries.size());
    for (auto& entry : entries) {
        // Computed before the entry is moved from, because the lookup needs its name.
        auto const execution = execution_of(entry);
        m_entries.push_back(std::make_shared<Registered const>(Registered { std::move(entry), execution }));
        // The key is a view, so it must point into the stored entry, whose heap address stays
        // fixed, and not into the moved-from one. The first command gets index 0; a repeated name
        // makes `emplace` report false and construction fails.
        if (!m_by_name.emplace(m_entries.back()->entry.name, m_entries.size() - 1).second)
            throw std::logic_error("command registered twice: " + m_entries.back()->entry.name);
    }
}

// Members are destroyed in reverse order of declaration, so the task runner goes first, ahead of
// the index and the entries.
CommandDispatcher::~CommandDispatcher() = default;

std::optional<Execution> CommandDispatcher::execution(std::string_view name) const
{
    auto const found = m_by_name.find(name);
    if (found == m_by_name.end())
        return std::nullopt;
    return m_entries[found->second]->execution;
}

std::vector<std::string_view> CommandDispatcher::names() const
{
    std::vector<std::string_view> names;
    names.reserve(m_entries.size());
    for (auto const& registered : m_entries)
        names.push_back(registered->entry.name);
    // The views borrow the stored names and must not be used after the entries are gone.
    return names;
}

bool CommandDispatcher::invoke_handler(shell::CommandCall call, shell::CommandReply reply)
{
    auto const found = m_by_name.find(call.name);
    if (found == m_by_name.end())
        return false;
    run(m_entries[found->second], std::move(call), std::move(reply));
    return true;
}

void CommandDispatcher::run(std::shared_ptr<Registered const> const& registered, shell::CommandCall call,
    shell::CommandReply reply)
{
    auto const& entry = registered->entry;
    // Checked ahead of every execution class, so a refused call never starts a task and is
    // answered on the calling thread.
    if (!m_access.allows(call.window_label, entry.name)) {
        log::warn(kLogTarget, "Refused command {} from window {}", entry.name, call.window_label);
        reply(Error::format("Command {} is not allowed from window {}", entry.name, call.window_label));
        return;
    }

    if (registered->execution == Execution::Synchronous) {
        // Lives on the stack: the answer has been given by the time `run` returns.
        PendingReply pending(std::move(reply), entry.task_failure);
        run_guarded(entry, call.arguments, pending);
        return;
    }

    // Held jointly with the task. If the runner drops the task unrun, releasing the last reference
    // sends the cancellation error. The cancel token is ignored, so a body that has started runs
    // to its end.
    auto pending = std::make_shared<PendingReply>(std::move(reply), entry.task_failure);
    auto task = [registered, arguments = std::move(call.arguments), pending](utils::CancelToken const&) {
        run_guarded(registered->entry, arguments, *pending);
    };
    // Synchronous has already returned, so Blocking and Deferred are what remain for the
    // process-wide pool.
    auto& runner = registered->execution == Execution::Asynchronous ? *m_tasks : utils::TaskRunner::blocking_pool();
    runner.spawn(entry.name, std::move(task));
}

void CommandDispatcher::handle(shell::CommandCall call, shell::CommandReply reply)
{
    auto const found = m_by_name.find(call.name);
    if (found == m_by_name.end()) {
        reply(Error::format("Command {} not found", call.name));
        return;
    }
    run(m_entries[found->second], std::move(call), std::move(reply));
}

shell::CommandHandler CommandDispatcher::handler()
{
    // Captures `this`, so the dispatcher must outlive every copy of the returned handler.
    return [this](shell::CommandCall call, shell::CommandReply reply) { handle(std::move(call), std::move(reply)); };
}

}
