#pragma once

// The process's one logger. Every record carries a target (its module path, such as
// "korvid_app_lib::managers::audio") and one of five levels. Three outputs decide by their own
// filters: the console (by the log-filter directives), the log file and the web views (by the
// file log level; the web views only in debug mode).

#include "utils/result.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::log {

// Numbers as compared against limits: a record passes when its number is at most the limit.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level);          // "error" ... "trace"
std::string_view level_label(Level);         // "ERROR" ... "TRACE" as written in lines

// The environment variable holding console filter directives.
inline constexpr char kFilterEnvVar[] = "KORVID_LOG";
inline constexpr std::uint64_t kLogFileLimitBytes = 500000;
inline constexpr char kLogFileStem[] = "korvid";
inline constexpr char kRedacted[] = "[REDACTED]";

// A console filter directive: records whose target starts with `target` (all when absent) pass
// up to `level`; an absent level means "off".
struct FilterDirective {
    std::optional<std::string> target;
    std::optional<Level> level;
    bool operator==(FilterDirective const&) const = default;
};

using Filter = std::vector<FilterDirective>;

// Parses "target=level,level,target/pattern". An empty value (after trimming) is an error here;
// callers decide what absence means.
Result<Filter> parse_filter(std::string_view value);
bool filter_allows(Filter const&, std::string_view target, Level);

// Process-wide values read by the output filters without a lock.
void set_file_log_level(std::uint8_t level);
std::uint8_t file_log_level();
// The most verbose level that any output currently lets through; 0 when none passes anything.
std::uint8_t most_verbose_level();
void set_debug_mode(bool enabled);
bool debug_mode();

// Transcript text as it may appear in a log line.
std::string_view redact(std::string_view transcript);

struct LoggerConfig {
    bool console_to_stderr { false };
    std::optional<std::filesystem::path> log_dir; // no file output when absent
    // The raw log-filter value; nullopt when the variable is unset.
    std::optional<std::string> filter_value;
};

// Replaces the outputs. Until called, records at info and above go to standard error.
void init(LoggerConfig const&);

// Records forwarded to the web views while debug mode is on.
using WebViewForwarder = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_webview_forwarder(WebViewForwarder);

// Replaces every output by one function that sees each record unfiltered (the speech-engine
// worker writes its own line format to standard error; tests collect records).
using RecordSink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_record_sink(RecordSink);

void write(Level, std::string_view target, std::string_view message);

// One record line as the console and the file show it, without the line end.
std::string format_line(std::chrono::system_clock::time_point, Level, std::string_view target,
    std::string_view message);

template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    write(Level::Error, target, fmt::format(text, std::forward<Args>(args)...));
}
template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    write(Level::Warn, target, fmt::format(text, std::forward<Args>(args)...));
}
template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    write(Level::Info, target, fmt::format(text, std::forward<Args>(args)...));
}
template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    write(Level::Debug, target, fmt::format(text, std::forward<Args>(args)...));
}
template<typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> text, Args&&... args)
{
    write(Level::Trace, target, fmt::format(text, std::forward<Args>(args)...));
}

// A file that starts afresh when a write would take it past its limit; exposed for tests.
class SizeCappedFile {
public:
    SizeCappedFile(std::filesystem::path path, std::uint64_t limit_bytes);
    ~SizeCappedFile();
    SizeCappedFile(SizeCappedFile const&) = delete;
    SizeCappedFile& operator=(SizeCappedFile const&) = delete;

    void write(std::string_view bytes);
    std::filesystem::path const& path() const { return m_path; }

private:
    void open();
    std::filesystem::path m_path;
    std::uint64_t m_limit;
    std::FILE* m_file { nullptr };
    std::uint64_t m_size { 0 };
};

}
