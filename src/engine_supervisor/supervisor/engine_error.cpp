/*
 * Builds the texts shown for worker failures. An EngineError is worded by its kind, with a
 * time-out's limit going through the compact duration format, and an exit status becomes either a
 * signal description or an exit code.
 */
#include "engine_supervisor/supervisor/engine_error.hpp"

#include <fmt/format.h>

namespace korvid::engine_supervisor {

namespace {

std::string with_fraction(std::int64_t value, std::int64_t unit, char const* suffix)
{
    std::int64_t const whole = value / unit;
    std::int64_t remainder = value % unit;
    if (remainder == 0)
        return fmt::format("{}{}", whole, suffix);
    // The unit must be a power of ten, as its zeros set the fraction's width. For 1,050,000 ns in
    // ms the remainder 50,000 is padded to "050000" and trimmed to "05", giving "1.05ms".
    int digits = 0;
    for (std::int64_t u = unit; u > 1; u /= 10)
        ++digits;
    auto fraction = fmt::format("{:0{}}", remainder, digits);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    return fmt::format("{}.{}{}", whole, fraction, suffix);
}

}

std::string compact_duration(std::chrono::nanoseconds duration)
{
    auto const ns = duration.count();
    // The largest unit that fits wins, so 90 seconds stays "90s"; zero and negative durations fall
    // through to plain ns.
    if (ns >= 1'000'000'000)
        return with_fraction(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000)
        return with_fraction(ns, 1'000'000, "ms");
    if (ns >= 1'000)
        return with_fraction(ns, 1'000, "µs");
    return fmt::format("{}ns", ns);
}

std::string EngineError::display() const
{
    switch (kind) {
    case Kind::SpawnFailed: return fmt::format("failed to start transcription worker: {}", text);
    case Kind::Message: return text;
    case Kind::Crashed: return fmt::format("transcription worker crashed ({})", text);
    case Kind::TimedOut: return fmt::format("transcription worker did not respond within {}", compact_duration(timeout));
    case Kind::BackendFailed: return fmt::format("transcription backend failed ({})", text);
    case Kind::Cancelled: return "cancelled";
    }
    // Reached only when `kind` holds none of the enumerators.
    return text;
}

std::string exit_code_text(std::uint32_t code)
{
    if (code & 0x80000000u)
        return fmt::format("exit code: 0x{:08x}", code);
    return fmt::format("exit code: {}", code);
}

std::string exit_reason(platform::process::ExitStatus status)
{
    if (status.signaled)
        return platform::process::describe_signal(status.value);
    // A negative value wraps to unsigned, so -1 reads "exit code: 0xffffffff".
    return exit_code_text(std::uint32_t(status.value));
}

}
