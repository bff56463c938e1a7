#pragma once

// The shared model-hub cache as the hub client lays it out: per cache folder one folder
// "models--owner--name" per repository, with "refs" (ref name -> commit), "snapshots" (one
// folder per commit, holding the files, usually as links into "blobs") and "blobs".
// Nothing here is cached: every call looks at the disk again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::managers::model {

inline constexpr char kPublicHubEndpoint[] = "https://huggingface.co";

// The model hub's address: `HF_ENDPOINT` when set (without trailing "/"), else the public hub.
// Every download from the hub, built-in models and the local language model included, uses it.
std::string hub_endpoint_from_environment();

// A file is trusted by the digest the hub names for it, so the hub must be reached over HTTPS;
// plain http only for a loopback address (a hub on this machine). Error: why not.
bool is_loopback_http_address(std::string_view url);
std::optional<std::string> insecure_address_reason(std::string_view url);

// A ref file holds one commit name (40 hexadecimal digits from the hub client); a larger file is
// not a ref and is read no further than this.
inline constexpr std::size_t kHubRefMaxBytes = 1024;

// What the list of cache folders depends on, read afresh for each search.
struct HubCacheInputs {
    std::optional<std::string> hf_home;                   // HF_HOME now
    std::optional<std::filesystem::path> home;            // the user's profile folder
    std::optional<std::filesystem::path> portable_data;   // only in portable mode
    std::optional<std::string> startup_hf_home;           // HF_HOME as the process found it

    static HubCacheInputs from_process();
};

// One or two folders; the profile default is left out when no profile folder is known.
std::vector<std::filesystem::path> hub_cache_dirs(HubCacheInputs const&);

// The repository's folder in one cache folder ("models--" and the id with "/" as "--").
std::filesystem::path hub_repository_dir(std::filesystem::path const& cache_dir, std::string_view repo_id);

// Snapshot folders of a repository, best first: the asked revision, then the one "main" names,
// then every other snapshot; a folder earlier in the list before the same rank in a later one.
// An empty revision stands for an unknown one and asks for no snapshot by name.
std::vector<std::filesystem::path> hub_snapshot_dirs(std::vector<std::filesystem::path> const& cache_dirs,
    std::string_view repo_id, std::string_view revision);

// Every copy of the file in those snapshots, dangling links included (so deletion can remove them).
std::vector<std::filesystem::path> hub_cached_copies(std::vector<std::filesystem::path> const& cache_dirs,
    std::string_view repo_id, std::string_view revision, std::string_view filename);

// The first copy that is a usable file (links followed).
std::optional<std::filesystem::path> find_in_hub_cache(std::vector<std::filesystem::path> const& cache_dirs,
    std::string_view repo_id, std::string_view revision, std::string_view filename);

// True when the path names something the file system can describe (a dangling link does not).
bool path_exists(std::filesystem::path const&);
// True when the path names a file, following links.
bool is_file_following_links(std::filesystem::path const&);

}
