/*
 * Hooks a sink into the logger that stores each record of the wanted target, then runs the actions
 * whose text the message contains. The sink and the object own the same state through a shared
 * pointer, so a sink call that outlasts the object still finds it alive. The queries search a copy
 * made under the lock, so other threads may go on logging meanwhile.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

namespace korvid::testing {

// The mutex guards `records` and `triggers`; `target` is set before the sink is installed and not
// changed after, so the sink reads it without the lock.
struct LogCapture::Shared {
    std::string target;
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    std::vector<std::pair<std::string, std::function<void()>>> triggers;
};

LogCapture::LogCapture(Options options) : m_shared(std::make_shared<Shared>()), m_debug_mode(options.debug_mode)
{
    m_shared->target = std::move(options.target);
    if (m_debug_mode)
        log::set_debug_mode(true);
    // The sink sees every record of every level, whatever the output filters say.
    log::set_record_sink([shared = m_shared](log::Level level, std::string_view target, std::string_view message) {
        if (!shared->target.empty() && target != shared->target)
            return;
        // Matching actions are copied out under the lock and run after it is released, because the
        // mutex is not recursive: an action that calls records() or on_message() would otherwise
        // deadlock.
        std::vector<std::function<void()>> fired;
        {
            std::lock_guard lock(shared->mutex);
            shared->records.push_back({ level, std::string(target), std::string(message) });
            for (auto const& [part, action] : shared->triggers)
                if (message.find(part) != std::string_view::npos)
                    fired.push_back(action);
        }
        for (auto const& action : fired)
            action();
    });
}

LogCapture::~LogCapture()
{
    log::set_record_sink([](log::Level, std::string_view, std::string_view) {});
    if (m_debug_mode)
        log::set_debug_mode(false);
}

std::vector<LogRecord> LogCapture::records() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->records;
}

std::vector<std::string> LogCapture::messages(log::Level level) const
{
    std::vector<std::string> found;
    for (auto const& record : records())
        if (record.level == level)
            found.push_back(record.message);
    return found;
}

std::vector<std::string> LogCapture::matching(std::string_view part) const
{
    std::vector<std::string> found;
    for (auto const& record : records())
        if (record.message.find(part) != std::string::npos)
            found.push_back(record.message);
    return found;
}

// With the messages "load a" and "reload", the prefix "load" counts 1, while matching("load")
// returns both.
int LogCapture::count(std::string_view prefix) const
{
    auto const all = records();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](LogRecord const& r) { return r.message.starts_with(prefix); }));
}

bool LogCapture::contains(log::Level level, std::string_view message, std::string_view target) const
{
    auto const all = records();
    return std::any_of(all.begin(), all.end(),
        [&](LogRecord const& r) { return r.level == level && r.message == message && r.target == target; });
}

bool LogCapture::contains_text(std::string_view fragment) const
{
    return !matching(fragment).empty();
}

std::string LogCapture::all_text() const
{
    std::string text;
    for (auto const& record : records())
        text += record.message + "\n";
    return text;
}

// Triggers stay registered, so their actions still run for messages logged after a clear.
void LogCapture::clear()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->records.clear();
}

void LogCapture::on_message(std::string part, std::function<void()> action)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->triggers.emplace_back(std::move(part), std::move(action));
}

}
