/*
 * Holds the log target that the history code passes with its messages.
 */
#pragma once

namespace korvid::managers::history {

inline constexpr char kLogTarget[] = "korvid_app_lib::managers::history";

}
