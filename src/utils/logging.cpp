/*
 * Sends each log record to a replaceable set of spdlog sinks and, in debug mode, to an optional
 * forwarder. write() builds one spdlog message and hands it to the sinks under a shared lock; each
 * sink then applies its own rule, the console a parsed filter and the file a global level. The
 * setters swap sinks or forwarder under the exclusive side of the same lock. Until init() or
 * set_record_sink() runs, a stderr console at info level takes the records, so logging works
 * before any setup.
 */
#include "utils/logging.hpp"

#include "utils/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace korvid::log {

namespace {

constexpr std::string_view kLoggerTarget = "korvid_app_lib";

// Read for each record without the outputs lock. Relaxed order is enough because no other data is
// published through these two values.
std::atomic<std::uint8_t> g_file_level { 4 };
std::atomic<bool> g_debug_mode { false };

// Two layers of optional: an empty outer one means the text is no level name, an empty inner one
// means "off". parse_filter() needs the difference, since a bare unknown word is a target there.
std::optional<std::optional<Level>> parse_level_name(std::string_view name)
{
    auto const lower = utils::ascii_lower(name);
    if (lower == "off")
        return std::optional<Level>();
    if (lower == "error")
        return std::optional<Level>(Level::Error);
    if (lower == "warn")
        return std::optional<Level>(Level::Warn);
    if (lower == "info")
        return std::optional<Level>(Level::Info);
    if (lower == "debug")
        return std::optional<Level>(Level::Debug);
    if (lower == "trace")
        return std::optional<Level>(Level::Trace);
    return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// spdlog has more levels than Level: critical folds into Error, and whatever is not listed becomes
// Trace. Levels made by to_spdlog() come back unchanged.
Level from_spdlog(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
    }
}

// An output that can say the most verbose level it lets through (0: none).
class LevelBound {
public:
    virtual ~LevelBound() = default;
    // most_verbose_level() finds this interface by dynamic_cast and passes over sinks without it,
    // so a new sink type must implement it to be counted.
    virtual std::uint8_t most_verbose() const = 0;
};

std::string line_of(spdlog::details::log_msg const& msg)
{
    auto line = format_line(msg.time, from_spdlog(msg.level),
        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    return line;
}

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex>, public LevelBound {
public:
    // The stream is borrowed and never closed here.
    ConsoleSink(std::FILE* stream, Filter filter) : m_stream(stream), m_filter(std::move(filter)) {}

    // An upper bound over all targets: "warn,net=debug" gives debug although other targets stop at
    // warn. Directives that are "off" add nothing. The filter never changes after construction, so
    // no lock is taken.
    std::uint8_t most_verbose() const override
    {
        std::uint8_t most = 0;
        for (auto const& directive : m_filter)
            if (directive.level)
                most = std::max(most, static_cast<std::uint8_t>(*directive.level));
        return most;
    }

protected:
    // base_sink calls this with its mutex held, so lines of different threads do not mix.
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        auto const target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
        if (!filter_allows(m_filter, target, from_spdlog(msg.level)))
            return;
        auto const line = line_of(msg);
        std::fwrite(line.data(), 1, line.size(), m_stream);
    }
    void flush_() override { std::fflush(m_stream); }

private:
    std::FILE* m_stream;
    Filter m_filter;
};

class FileSink final : public spdlog::sinks::base_sink<std::mutex>, public LevelBound {
public:
    explicit FileSink(std::filesystem::path path) : m_file(std::move(path), kLogFileLimitBytes) {}

    std::uint8_t most_verbose() const override { return file_log_level(); }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        // The level is looked up for each record, so set_file_log_level() takes effect without
        // rebuilding the sink.
        if (static_cast<std::uint8_t>(from_spdlog(msg.level)) > file_log_level())
            return;
        m_file.write(line_of(msg));
    }
    // Nothing is left to flush: SizeCappedFile::write() flushes after each line.
    void flush_() override {}

private:
    SizeCappedFile m_file;
};

class RecordSinkAdapter final : public spdlog::sinks::base_sink<std::mutex>, public LevelBound {
public:
    explicit RecordSinkAdapter(RecordSink sink) : m_sink(std::move(sink)) {}

    // It sees every record unfiltered.
    std::uint8_t most_verbose() const override { return static_cast<std::uint8_t>(Level::Trace); }

protected:
    // The callback runs inside write() with this sink's mutex held, so it must not log in turn.
    // Both views hold only for the duration of the call.
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        m_sink(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
            std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    RecordSink m_sink;
};

struct Outputs {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    WebViewForwarder forwarder;
};

Outputs& outputs()
{
    // The instance is never deleted, so records written during static destruction still find their
    // outputs.
    static Outputs* instance = [] {
        auto* created = new Outputs;
        created->sinks.push_back(std::make_shared<ConsoleSink>(stderr, Filter { { std::nullopt, Level::Info } }));
        return created;
    }();
    return *instance;
}

}

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
    }
    return "info";
}

std::string_view level_label(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "INFO";
}

Result<Filter> parse_filter(std::string_view value)
{
    auto const slash = value.find('/');
    std::string_view directives = value;
    if (slash != std::string_view::npos) {
        auto const pattern = value.substr(slash + 1);
        if (pattern.find('/') != std::string_view::npos)
            return Error("invalid filter: more than one '/'");
        RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
        if (!compiled.ok())
            return Error::format("invalid filter pattern: {}", compiled.error());
        directives = value.substr(0, slash);
    }

    Filter filter;
    std::size_t start = 0;
    // The "<=" allows a last turn at the very end of the text, where "info," yields an empty entry
    // that is skipped. Setting start to end + 1 then passes the size and ends the loop.
    while (start <= directives.size()) {
        auto end = directives.find(',', start);
        if (end == std::string_view::npos)
            end = directives.size();
        auto const entry = utils::trim_ascii_whitespace(directives.substr(start, end - start));
        start = end + 1;
        if (entry.empty())
            continue;

        auto const equals = entry.find('=');
        if (equals == std::string_view::npos) {
            // A bare word is a level for all targets if it names one, otherwise a target let
            // through at trace: "debug" sets the general level, "net" opens net fully.
            if (auto level = parse_level_name(entry))
                filter.push_back({ std::nullopt, *level });
            else
                filter.push_back({ std::string(entry), Level::Trace });
            continue;
        }
        if (entry.find('=', equals + 1) != std::string_view::npos)
            return Error::format("invalid filter directive '{}': more than one '='", entry);
        auto const target = utils::trim_ascii_whitespace(entry.substr(0, equals));
        auto const level_text = utils::trim_ascii_whitespace(entry.substr(equals + 1));
        // "net=" keeps this default and so equals a bare "net". A missing target, as in "=debug",
        // applies to all targets.
        std::optional<Level> level = Level::Trace;
        if (!level_text.empty()) {
            auto parsed = parse_level_name(level_text);
            if (!parsed)
                return Error::format("invalid filter directive '{}': unknown level '{}'", entry, level_text);
            level = *parsed;
        }
        filter.push_back({ target.empty() ? std::nullopt : std::optional<std::string>(target), level });
    }
    // Reached when no entry was found, as for ",": only errors pass then.
    if (filter.empty())
        filter.push_back({ std::nullopt, Level::Error });
    return filter;
}

// The longest matching target prefix decides alone. With "warn,korvid=debug,korvid_app=off", the
// target korvid_app_lib matches lengths 0, 6 and 10, so the last one wins and nothing passes. The
// order of directives matters only between equal lengths, and a target that matches none is
// refused.
bool filter_allows(Filter const& filter, std::string_view target, Level level)
{
    FilterDirective const* best = nullptr;
    std::size_t best_length = 0;
    for (auto const& directive : filter) {
        std::size_t length = 0;
        if (directive.target) {
            if (!target.starts_with(*directive.target))
                continue;
            length = directive.target->size();
        }
        if (!best || length > best_length || (length == best_length && !best->target && directive.target)) {
            best = &directive;
            best_length = length;
        }
    }
    return best && best->level && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(*best->level);
}

void set_file_log_level(std::uint8_t level)
{
    // Clamped to 1..5: 0 is stored as 1 and 9 as 5.
    g_file_level.store(level < 1 ? 1 : (level > 5 ? 5 : level), std::memory_order_relaxed);
}

std::uint8_t file_log_level()
{
    return g_file_level.load(std::memory_order_relaxed);
}

std::uint8_t most_verbose_level()
{
    auto& out = outputs();
    std::shared_lock lock(out.mutex);
    std::uint8_t most = 0;
    for (auto const& sink : out.sinks)
        if (auto const* bound = dynamic_cast<LevelBound const*>(sink.get()))
            most = std::max(most, bound->most_verbose());
    // Must keep the same conditions as the forwarder call in write(), or the bound would no longer
    // match what is forwarded.
    if (out.forwarder && debug_mode())
        most = std::max(most, file_log_level());
    return most;
}

void set_debug_mode(bool enabled)
{
    g_debug_mode.store(enabled, std::memory_order_relaxed);
}

bool debug_mode()
{
    return g_debug_mode.load(std::memory_order_relaxed);
}

std::string_view redact(std::string_view transcript)
{
    // The result may be a view of the caller's own text, which must then outlive it.
    return debug_mode() ? transcript : std::string_view(kRedacted);
}

void init(LoggerConfig const& config)
{
    Filter filter { { std::nullopt, Level::Info } };
    // Held back until the new sinks are in place, so that the warning reaches the configured
    // console and file instead of the outputs being replaced.
    std::optional<std::string> held_warning;
    if (config.filter_value && !utils::trim_ascii_whitespace(*config.filter_value).empty()) {
        auto parsed = parse_filter(*config.filter_value);
        if (parsed)
            filter = std::move(parsed.value());
        else
            held_warning = fmt::format("Ignoring invalid {} value \"{}\" ({}); console logging falls back to the info level",
                kFilterEnvVar, *config.filter_value, parsed.error().message());
    }

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    sinks.push_back(std::make_shared<ConsoleSink>(config.console_to_stderr ? stderr : stdout, std::move(filter)));
    if (config.log_dir) {
        std::error_code ignored;
        // Errors are ignored: without a usable directory the file fails to open and its lines are
        // dropped, while the console carries on.
        std::filesystem::create_directories(*config.log_dir, ignored);
        // The log names what was dictated into which window: its owner's alone.
        std::filesystem::permissions(*config.log_dir, std::filesystem::perms::owner_all, ignored);
        sinks.push_back(std::make_shared<FileSink>(*config.log_dir / (std::string(kLogFileStem) + ".log")));
    }
    {
        // The inner block releases the exclusive lock before write() below takes the same mutex
        // shared; holding it on would deadlock. The forwarder is left as it was.
        auto& out = outputs();
        std::unique_lock lock(out.mutex);
        out.sinks = std::move(sinks);
    }
    if (held_warning)
        write(Level::Warn, kLoggerTarget, *held_warning);
}

void set_record_sink(RecordSink sink)
{
    auto& out = outputs();
    std::unique_lock lock(out.mutex);
    // Console and file go too: from here on the given sink is the only one, until init() replaces
    // the set again.
    out.sinks.clear();
    out.sinks.push_back(std::make_shared<RecordSinkAdapter>(std::move(sink)));
}

void set_webview_forwarder(WebViewForwarder forwarder)
{
    auto& out = outputs();
    std::unique_lock lock(out.mutex);
    out.forwarder = std::move(forwarder);
}

void write(Level level, std::string_view target, std::string_view message)
{
    auto& out = outputs();
    std::shared_lock lock(out.mutex);
    // The message stamps the current time but only refers to target and text, which must stay
    // alive until the sinks return.
    spdlog::details::log_msg msg(spdlog::source_loc {}, spdlog::string_view_t(target.data(), target.size()),
        to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    // Sinks are called directly, without a spdlog logger, so the checks in their sink_it_ are the
    // only level filter.
    for (auto const& sink : out.sinks)
        sink->log(msg);
    // Runs with the shared lock held, so the forwarder must not call functions that replace the
    // outputs.
    if (out.forwarder && debug_mode() && static_cast<std::uint8_t>(level) <= file_log_level())
        out.forwarder(level, target, message);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
    std::string_view message)
{
    auto const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc {};
    // The reentrant form is needed because several threads may format at once. Times are UTC, and
    // tm counts years from 1900 and months from 0, hence the offsets below.
    gmtime_r(&seconds, &utc);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900, utc.tm_mon + 1,
        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, level_label(level), target, message);
}

SizeCappedFile::SizeCappedFile(std::filesystem::path path, std::uint64_t limit_bytes)
    : m_path(std::move(path))
    , m_limit(limit_bytes)
{
    open();
}

SizeCappedFile::~SizeCappedFile()
{
    if (m_file)
        std::fclose(m_file);
}

void SizeCappedFile::open()
{
    m_size = 0;
    // Appends to an existing file. The mode makes a new file private to its owner but does not
    // change one already there, and child programs do not inherit the descriptor.
    int const fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_file = fd < 0 ? nullptr : ::fdopen(fd, "ab");
    if (!m_file) {
        // A failed fdopen leaves the descriptor with us, so it is closed here.
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::error_code error;
    // Bytes left by earlier runs count towards the limit.
    auto const size = std::filesystem::file_size(m_path, error);
    m_size = error ? 0 : size;
}

void SizeCappedFile::write(std::string_view bytes)
{
    // The file is deleted and begun anew, so older lines are lost. With a limit of 100, 80 + 20
    // bytes still fit, but 90 + 20 start a new file of 20. The check for a size above 0 lets a
    // line longer than the limit go whole into an empty file. There is no locking here; FileSink's
    // mutex provides it.
    if (m_file && m_size > 0 && m_size + bytes.size() > m_limit) {
        std::fclose(m_file);
        m_file = nullptr;
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
        open();
    }
    // After a failed open, lines are dropped and no later write tries again.
    if (!m_file)
        return;
    m_size += std::fwrite(bytes.data(), 1, bytes.size(), m_file);
    std::fflush(m_file);
}

}
