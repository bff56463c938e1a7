#pragma once

namespace korvid {

// The application's identifier: its data folder's name and its instance socket's folder.
inline constexpr char kAppId[] = "korvid";

}
