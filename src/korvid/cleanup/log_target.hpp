/*
 * Holds the target name under which the clean-up code logs.
 */
#pragma once

namespace korvid::cleanup {

inline constexpr char LOG_TARGET[] = "korvid_app_lib::korvid";

}
