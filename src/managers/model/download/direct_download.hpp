#pragma once

// One model file from a plain HTTP(S) address into its partial file: resumes where the server
// allows a range, guards against short, long and mismatched transfers, reports progress and ends
// with the digest check. The caller renames the verified partial file; nothing here touches the
// final file.

#include "managers/model/download/download_events.hpp"
#include "managers/model/download/download_timings.hpp"
#include "managers/model/download/verification.hpp"
#include "utils/cancel.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::managers::model::download {

// What every download needs from its surroundings: where events go and how long to wait.
struct DownloadContext {
    EmitEvent emit;
    DownloadTimings timings;
};

// The first byte position of a Content-Range value ("bytes 1048576-2097151/2097152" -> 1048576).
std::optional<std::uint64_t> parse_content_range_start(std::string_view value);

// True: the token fired (the partial file keeps what arrived). False: the partial file is
// complete and verified. The digest is the caller's: nothing a server says about the file
// stands in for it.
Result<bool> download_file(std::optional<std::uint64_t> expected_size, DownloadContext const&, DownloadTarget const&,
    std::string const& url, std::filesystem::path const& partial_path, utils::CancelToken const&,
    std::optional<FileDigest> digest);

}
