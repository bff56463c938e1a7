#pragma once

// The SHA-256 check of a finished model file before it may take its final name. A file that
// fails the check is deleted, so the next download starts from byte 0 instead of resuming it.

#include "managers/model/download/download_events.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace korvid::managers::model::download {

inline constexpr std::size_t kHashBufferBytes = 65536;

// The file's digest as 64 lowercase hexadecimal characters, or the operating system's text.
Result<std::string> sha256_file(std::filesystem::path const&);

// True for 64 lowercase hexadecimal characters.
bool is_sha256_hex(std::string_view);

// Blocking: hashes and compares; deletes the file on every failure. No digest: success, unread.
Result<void> verify_download(std::filesystem::path const& path, std::optional<std::string> sha256,
    std::string const& model_id);

// Announces the check through the sink around `verify_download`. Without a digest there is no
// check: neither event is sent and the log says the digest is unknown.
Result<void> verify_with_events(std::optional<std::string> const& sha256, std::string const& model_id,
    std::filesystem::path const& path, DownloadEventSink const& sink);

}
