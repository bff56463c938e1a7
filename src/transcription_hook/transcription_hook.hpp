#pragma once

// The user's own program "hooks/transcription" in the application data folder: each dictated
// text goes to its standard input and what it prints replaces the text. It is started directly
// (never through a shell) and only when it is a regular file of the user's own or the system's
// that nobody else can change; every failure keeps the text that went in.

#include "utils/cancel.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace korvid::transcription_hook {

inline constexpr char kLogTarget[] = "korvid_app_lib::transcription_hook";
inline constexpr auto kHookLimit = std::chrono::seconds(30);

std::filesystem::path hook_path(std::filesystem::path const& data_folder);

// Why the program may not run (owned by another user, writable by others, in a folder others
// can change); none when it may.
std::optional<std::string> unsafe_reason(std::filesystem::path const& program);

// The hook's output, or the failure ("timed out", "exited with …: …").
Result<std::string> run_hook_program(std::filesystem::path const& program, std::string const& text,
    std::chrono::milliseconds limit, utils::CancelToken const& cancel);

// The text to paste; never fails.
std::string run_transcription_hook(std::optional<std::filesystem::path> const& data_folder, std::string const& text,
    std::chrono::milliseconds limit = kHookLimit, utils::CancelToken const& cancel = {});

}
