#pragma once

#include <cstdint>
#include <string>

namespace korvid::managers::history {

// "Recording " and the entry's local date and time, e.g. "Recording January  1, 1970 -  1:00AM";
// a timestamp beyond the calendar's range gives "Recording " and the number.
std::string entry_title(std::int64_t unix_seconds);

}
