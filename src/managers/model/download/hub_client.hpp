#pragma once

// Our model-hub client over libcurl. It asks the hub where one repository file lives (its
// commit, its ETag, its size), fetches it in pieces over a settable number of concurrent streams
// and stores it in the shared hub cache the way the hub's own tools do: the content under
// "blobs/<etag>", a link "snapshots/<commit>/<file>" to it, and "refs/<revision>" naming the
// commit. It sends no access token, whatever the environment holds.

#include "managers/model/download/download_timings.hpp"
#include "utils/cancel.hpp"
#include "utils/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::managers::model::download {

// What the client reports while it fetches one file; update may come from several streams.
class HubFileProgress {
public:
    virtual ~HubFileProgress() = default;
    virtual void init(std::uint64_t size, std::string_view filename) = 0;
    virtual void update(std::uint64_t bytes) = 0;
    virtual void finish() = 0;
};

struct HubError {
    bool cancelled { false };
    std::string message;
    // Another attempt would meet the same refusal (no usable digest, digests that disagree).
    bool permanent { false };
    // No answer came: the hub's name did not resolve, or no connection to it could be made.
    bool unreachable { false };
};

class HubClient {
public:
    // The endpoint from `HF_ENDPOINT` (else the public hub), the first cache folder given. An
    // endpoint that is neither HTTPS nor on a loopback address is refused.
    static Result<HubClient> from_environment(std::vector<std::filesystem::path> const& cache_dirs,
        std::size_t streams, DownloadTimings const&);

    // The file's path in the cache snapshot, or why there is none (`cancelled` when the token fired).
    // The content must match the SHA-256 the hub names for it (and `known_sha256`, when given); a
    // file the hub names no SHA-256 for is refused before any byte is fetched. An unfinished
    // blob is resumed from what an earlier attempt left.
    Result<std::filesystem::path, HubError> download(std::string const& repo_id, std::string const& revision,
        std::string const& filename, HubFileProgress&, utils::CancelToken const&,
        std::optional<std::string> const& known_sha256 = std::nullopt) const;

    std::string const& endpoint() const { return m_endpoint; }

private:
    HubClient(std::string endpoint, std::filesystem::path cache_dir, std::size_t streams, DownloadTimings timings)
        : m_endpoint(std::move(endpoint))
        , m_cache_dir(std::move(cache_dir))
        , m_streams(streams)
        , m_timings(timings)
    {
    }

    std::string m_endpoint;
    std::filesystem::path m_cache_dir;
    std::size_t m_streams;
    DownloadTimings m_timings;
};

// The SHA-256 the hub names for the file at a "resolve" address (its linked ETag, or an ETag that
// is one), asked with a HEAD request that does not follow the redirect, so that only the hub's own
// answer counts; none when it names none. The address must pass `insecure_address_reason`.
Result<std::optional<std::string>, HubError> hub_stated_sha256(std::string const& url, DownloadTimings const&,
    utils::CancelToken const&);

// A name that may be used as one path component inside the cache.
bool is_safe_cache_name(std::string_view);

}
