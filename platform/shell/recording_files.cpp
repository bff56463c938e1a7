/*
 * Maps a requested path to a recording that may be served, or to nothing. The path is resolved to
 * its real location, compared with the equally resolved root, and then checked for being a regular
 * file with a known audio extension.
 */
#include "shell/recording_files.hpp"

#include <cctype>
#include <map>

namespace korvid::shell {

namespace fs = std::filesystem;

std::optional<std::string> recording_mime_type(fs::path const& file)
{
    static std::map<std::string, std::string> const types {
        { ".wav", "audio/wav" }, { ".mp3", "audio/mpeg" }, { ".ogg", "audio/ogg" }, { ".opus", "audio/ogg" },
        { ".oga", "audio/ogg" }, { ".flac", "audio/flac" }, { ".m4a", "audio/mp4" }, { ".webm", "audio/webm" },
    };
    std::string extension = file.extension().string();
    // The cast matters: std::tolower is undefined for negative char values, which bytes above 127
    // can be.
    for (auto& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    auto found = types.find(extension);
    if (found == types.end())
        return std::nullopt;
    return found->second;
}

std::optional<fs::path> resolve_recording(fs::path const& recordings_root, std::string_view requested)
{
    // System calls end a path at the first NUL, so a path containing one would name a different
    // file than its text.
    if (requested.empty() || requested.find('\0') != std::string_view::npos)
        return std::nullopt;
    fs::path const wanted(requested);
    if (!wanted.is_absolute())
        return std::nullopt;
    // canonical() follows every link, so a link inside the folder that points out is refused too.
    std::error_code error;
    auto const root = fs::canonical(recordings_root, error);
    if (error)
        return std::nullopt;
    auto const file = fs::canonical(wanted, error);
    if (error)
        return std::nullopt;
    // With root /r, /r/a/b.wav gives "a/b.wav" and passes; /s/b.wav gives "../s/b.wav" and the
    // root itself gives ".", so both are refused.
    auto const relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".")
        return std::nullopt;
    if (!fs::is_regular_file(file, error) || !recording_mime_type(file))
        return std::nullopt;
    return file;
}

}
