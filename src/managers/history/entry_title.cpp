/*
 * Builds a history entry's title from its timestamp in the local time zone, falling back to the
 * bare number when the time cannot be converted.
 */
#include "managers/history/entry_title.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>

namespace korvid::managers::history {

namespace {

// English names whatever the process locale says: the title is stored and shown as is.
constexpr std::array<char const*, 12> kMonthNames { "January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December" };

std::string year_text(long long year)
{
    // The sign is written apart so that the digits keep their width: -5 gives "-0005", where
    // padding the signed number would give "-005".
    if (year < 0)
        return fmt::format("-{:04}", -year);
    return fmt::format("{:04}", year);
}

}

std::string entry_title(std::int64_t unix_seconds)
{
    std::tm local {};
    // Matters where time_t is narrower than 64 bits: the cast would otherwise change the value.
    bool representable = unix_seconds >= std::numeric_limits<std::time_t>::min()
        && unix_seconds <= std::numeric_limits<std::time_t>::max();
    if (representable) {
        std::time_t const time = static_cast<std::time_t>(unix_seconds);
        representable = localtime_r(&time, &local) != nullptr;
    }
    if (!representable || local.tm_mon < 0 || local.tm_mon > 11)
        return fmt::format("Recording {}", unix_seconds);

    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int const hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    return fmt::format("Recording {} {:>2}, {} - {:>2}:{:02}{}", kMonthNames[static_cast<std::size_t>(local.tm_mon)],
        local.tm_mday, year_text(static_cast<long long>(local.tm_year) + 1900), hour12, local.tm_min,
        local.tm_hour < 12 ? "AM" : "PM");
}

}
