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

inline constexpr char kPublicHubEndpoint[] = "https://huggingface.co";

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
};

class HubClient {
public:
    // The endpoint from `HF_ENDPOINT` (else the public hub), the first cache folder given.
    static Result<HubClient> from_environment(std::vector<std::filesystem::path> const& cache_dirs,
        std::size_t streams, DownloadTimings const&);

    // The file's path in the cache snapshot, or why there is none (`cancelled` when the token fired).
    Result<std::filesystem::path, HubError> download(std::string const& repo_id, std::string const& revision,
        std::string const& filename, HubFileProgress&, utils::CancelToken const&) const;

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

// A name that may be used as one path component inside the cache.
bool is_safe_cache_name(std::string_view);

}
