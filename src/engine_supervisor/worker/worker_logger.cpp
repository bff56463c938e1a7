/*
 * Turns each log record that passes the level threshold into marked lines on standard error.
 * install_worker_logger reads the threshold from the environment and registers the sink, which
 * filters, formats and then writes under one lock. terminate_worker takes the same lock before it
 * ends the process.
 */
#include "engine_supervisor/worker/worker_logger.hpp"

#include "platform/system/system.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace korvid::engine_supervisor::worker {

namespace {

std::atomic<int> g_max_level { 3 };

std::mutex& stderr_lock()
{
    // Allocated and never freed, so a thread that still logs while static objects are destroyed
    // finds a live mutex.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

}

std::optional<int> parse_worker_log_level(std::string_view text)
{
    std::string lower;
    for (char c : text)
        lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    static constexpr std::string_view kNames[] = { "off", "error", "warn", "info", "debug", "trace" };
    for (int i = 0; i < 6; ++i)
        if (lower == kNames[i])
            return i;
    return std::nullopt;
}

bool worker_log_enabled(log::Level level)
{
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// A message "a\r\nb" gives two marked lines, "a" and "b"; a final newline adds no further line,
// and an empty message gives none.
std::string format_worker_record(log::Level level, std::string_view target, std::string_view message)
{
    std::string lines;
    std::size_t start = 0;
    while (start < message.size()) {
        auto end = message.find('\n', start);
        if (end == std::string_view::npos)
            end = message.size();
        auto line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < message.size())
            line.remove_suffix(1);
        lines += fmt::format("\x01{}\t{}\t{}\n", log::level_label(level), target, line);
        start = end + 1;
    }
    return lines;
}

void install_worker_logger()
{
    char const* value = std::getenv(kWorkerLogVariable);
    auto const level = value ? parse_worker_log_level(value) : std::nullopt;
    g_max_level.store(level.value_or(3));
    // The level set here is at least 1 even for "off"; the sink then filters by g_max_level, which
    // is 0.
    log::set_file_log_level(std::uint8_t(std::max(1, level.value_or(3))));
    log::set_record_sink([](log::Level record_level, std::string_view target, std::string_view message) {
        if (!worker_log_enabled(record_level))
            return;
        auto const lines = format_worker_record(record_level, target, message);
        std::lock_guard lock(stderr_lock());
        (void)platform::system::write_all(STDERR_FILENO, lines);
    });
}

void terminate_worker(int code)
{
    {
        // Waiting for the lock lets a record that another thread is writing go out whole before
        // _exit.
        std::lock_guard lock(stderr_lock());
        std::fflush(stderr);
    }
    _exit(code);
}

}
