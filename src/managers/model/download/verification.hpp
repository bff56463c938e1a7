#pragma once

// The digest check of a finished model file before it may take its final name. A file that
// fails the check is deleted, so the next download starts from byte 0 instead of resuming it.

#include "managers/model/download/download_events.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::managers::model::download {

inline constexpr std::size_t kHashBufferBytes = 65536;

// SHA-256 wherever a source names one; SHA-1 only where a publisher names nothing stronger
// (whisper.cpp's list of its model files).
enum class DigestKind { Sha256, Sha1 };

struct FileDigest {
    DigestKind kind { DigestKind::Sha256 };
    std::string hex; // lowercase hexadecimal

    FileDigest() = default;
    FileDigest(std::string sha256_hex) : hex(std::move(sha256_hex)) {}
    FileDigest(DigestKind kind, std::string hex) : kind(kind), hex(std::move(hex)) {}
    bool operator==(FileDigest const&) const = default;
};

// "SHA-256", "SHA-1".
std::string_view digest_name(DigestKind);

// The file's digest as lowercase hexadecimal characters, or the operating system's text.
Result<std::string> file_digest(std::filesystem::path const&, DigestKind);
Result<std::string> sha256_file(std::filesystem::path const&);

// True for 64 lowercase hexadecimal characters.
bool is_sha256_hex(std::string_view);

// Blocking: hashes and compares; deletes the file on every failure. No digest: success, unread.
// A mismatch names the file (its name without ".partial") and both digests.
Result<void> verify_download(std::filesystem::path const& path, std::optional<FileDigest> digest,
    std::string const& model_id);

// Announces the check through the sink around `verify_download`. Without a digest there is no
// check: neither event is sent and the log says the digest is unknown. The download paths never
// install a file without one.
Result<void> verify_with_events(std::optional<FileDigest> const& digest, std::string const& model_id,
    std::filesystem::path const& path, DownloadEventSink const& sink);

}
