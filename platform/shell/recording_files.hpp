#pragma once

// What the pages may load of the recordings folder: the file a recording's address names (only
// inside the folder once every symbolic link is resolved) and its audio type. No display needed;
// the web views serve with these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::shell {

// Recordings are served on the pages' own origin under this path, "korvid://localhost/.recordings/<path>",
// so a page can fetch one (WebKit's media player plays no custom scheme itself, but a blob).
inline constexpr char kRecordingsPath[] = "/.recordings";

// The file `requested` (an absolute path, already percent-decoded) names, when it is a regular
// file inside `recordings_root` after resolving every link, and of an audio type we serve.
std::optional<std::filesystem::path> resolve_recording(
    std::filesystem::path const& recordings_root, std::string_view requested);

// The MIME type of an audio file by its extension, or none for any other file.
std::optional<std::string> recording_mime_type(std::filesystem::path const&);


}
