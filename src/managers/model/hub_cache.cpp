/*
 * Finds model files in the hub cache on disk and decides which hub addresses are acceptable. The
 * environment and the user's profile give the inputs, these give one or two cache folders, and
 * each folder gives snapshot folders ranked by how well they match the asked revision. The file
 * lookups join a file name to those snapshots in that order, so the ranking alone decides which
 * copy wins. No state is shared between the steps: each takes the previous one's result as an
 * argument. An empty folder list simply yields no copies.
 */
#include "managers/model/hub_cache.hpp"

#include "managers/model/model_info.hpp"
#include "portable/portable.hpp"
#include "utils/logging.hpp"
#include "utils/file.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

namespace korvid::managers::model {

namespace fs = std::filesystem;

namespace {

// A commit name as a ref or the catalog gives it may only name a folder inside "snapshots".
bool is_single_component(std::string_view name)
{
    // The name is appended to a path, so a slash or ".." would lead out of the folder, and a NUL
    // would cut the path short once it reaches the system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// A blank ref file gives an empty string rather than no value, so callers must still pass the
// result through is_single_component before using it as a folder name.
std::optional<std::string> read_ref(fs::path const& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return std::nullopt;
    auto const text = utils::read_file(path, kHubRefMaxBytes);
    if (!text || !utils::is_valid_utf8(*text))
        return std::nullopt;
    return std::string(utils::trim_ascii_whitespace(*text));
}

bool is_directory_following_links(fs::path const& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

std::optional<fs::path> profile_hub_dir(HubCacheInputs const& inputs)
{
    if (!inputs.home)
        return std::nullopt;
    return *inputs.home / ".cache" / "huggingface" / "hub";
}

}

std::string hub_endpoint_from_environment()
{
    std::string endpoint = kPublicHubEndpoint;
    if (char const* value = std::getenv("HF_ENDPOINT"); value && *value)
        endpoint = value;
    while (endpoint.ends_with('/'))
        endpoint.pop_back();
    return endpoint;
}

bool is_loopback_http_address(std::string_view url)
{
    if (!url.starts_with("http://"))
        return false;
    auto authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
    if (auto const at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string host;
    // An IPv6 host contains colons itself, so it is taken from between the brackets; cutting at
    // the first colon, as done for other hosts, would break it.
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = std::string(authority.substr(1, close - 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    if (host == "localhost")
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<std::string> insecure_address_reason(std::string_view url)
{
    if (url.starts_with("https://") || is_loopback_http_address(url))
        return std::nullopt;
    if (url.starts_with("http://"))
        return fmt::format("{} is plain http: the hub is reached over HTTPS, plain http only on a loopback address", url);
    return fmt::format("{} is not an https address", url);
}

HubCacheInputs HubCacheInputs::from_process()
{
    HubCacheInputs inputs;
    if (char const* value = std::getenv("HF_HOME"))
        inputs.hf_home = value;
    // An unset or empty HOME falls back to the password database. getpwuid returns storage that a
    // later call may overwrite, so the folder is copied into the path at once.
    if (char const* home = std::getenv("HOME"); home && *home) {
        inputs.home = fs::path(home);
    } else if (auto const* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        inputs.home = fs::path(entry->pw_dir);
    }
    inputs.portable_data = portable::data_dir();
    inputs.startup_hf_home = portable::startup_hf_home();
    return inputs;
}

std::vector<fs::path> hub_cache_dirs(HubCacheInputs const& inputs)
{
    std::vector<fs::path> dirs;
    if (inputs.hf_home)
        dirs.push_back(fs::path(*inputs.hf_home) / "hub");
    else if (auto profile = profile_hub_dir(inputs))
        dirs.push_back(std::move(*profile));

    // In portable mode the folder used outside it is searched as well. With hf_home "/p/hf", no
    // startup value and home "/home/u", the list is "/p/hf/hub", then
    // "/home/u/.cache/huggingface/hub". An equal second folder is dropped so that no copy is
    // listed twice.
    if (inputs.portable_data) {
        std::optional<fs::path> second;
        if (inputs.startup_hf_home)
            second = fs::path(*inputs.startup_hf_home) / "hub";
        else
            second = profile_hub_dir(inputs);
        if (second && (dirs.empty() || *second != dirs.front()))
            dirs.push_back(std::move(*second));
    }
    return dirs;
}

fs::path hub_repository_dir(fs::path const& cache_dir, std::string_view repo_id)
{
    std::string folder = "models--";
    for (char c : repo_id) {
        if (c == '/')
            folder += "--";
        else
            folder += c;
    }
    return cache_dir / folder;
}

std::vector<fs::path> hub_snapshot_dirs(std::vector<fs::path> const& cache_dirs, std::string_view repo_id,
    std::string_view revision)
{
    struct Candidate {
        int rank;
        std::size_t folder;
        fs::path path;
    };
    std::vector<Candidate> kept;

    for (std::size_t i = 0; i < cache_dirs.size(); ++i) {
        auto const repository = hub_repository_dir(cache_dirs[i], repo_id);
        auto const snapshots = repository / "snapshots";
        auto const refs = repository / "refs";

        // The revision may be a ref name or a commit. If refs holds a file of that name, its
        // content becomes the resolved commit; otherwise both values are the revision itself. Both
        // stay empty for a revision that can't be a folder name.
        std::optional<std::string> asked;
        std::optional<std::string> resolved;
        if (is_single_component(revision)) {
            asked = std::string(revision);
            auto const from_ref = read_ref(refs / std::string(revision));
            resolved = from_ref && is_single_component(*from_ref) ? *from_ref : *asked;
        }
        std::optional<std::string> main_commit = read_ref(refs / "main");
        if (main_commit && !is_single_component(*main_commit))
            main_commit.reset();

        std::vector<fs::path> candidates;
        if (resolved)
            candidates.push_back(snapshots / *resolved);
        if (asked)
            candidates.push_back(snapshots / *asked);
        if (main_commit)
            candidates.push_back(snapshots / *main_commit);
        // The listing adds the remaining snapshots. A missing folder only means that the
        // repository isn't in this cache, so it isn't logged.
        std::error_code error;
        fs::directory_iterator listing(snapshots, error);
        if (error) {
            if (error != std::errc::no_such_file_or_directory)
                log::warn(kLogTarget, "Couldn't list HF snapshots at {}: {}", snapshots.string(), error.message());
        } else {
            for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
                if (error)
                    break;
                candidates.push_back(it->path());
            }
        }

        // Named candidates were added without looking at the disk, so those that don't exist fall
        // out here. Rank follows from the name alone, which gives a snapshot the same rank whether
        // it came from a ref or from the listing.
        for (auto& candidate : candidates) {
            auto const name = candidate.filename().string();
            if (!is_directory_following_links(candidate) || !utils::is_valid_utf8(name))
                continue;
            int rank = 2;
            if ((asked && name == *asked) || (resolved && name == *resolved))
                rank = 0;
            else if (main_commit && name == *main_commit)
                rank = 1;
            kept.push_back({ rank, i, std::move(candidate) });
        }
    }

    // Equal keys end up side by side, so comparing neighbours removes duplicates. With revision
    // "main", a ref to "abc" and snapshots "abc" and "def", "abc" is collected three times at rank
    // 0 and "def" once at rank 2; the result is "abc", "def". Sorting by path also makes the order
    // independent of the directory listing.
    auto key = [](Candidate const& c) { return std::tie(c.rank, c.folder, c.path); };
    std::stable_sort(kept.begin(), kept.end(), [&](Candidate const& a, Candidate const& b) { return key(a) < key(b); });
    std::vector<fs::path> result;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0 && key(kept[k]) == key(kept[k - 1]))
            continue;
        result.push_back(kept[k].path);
    }
    return result;
}

std::vector<fs::path> hub_cached_copies(std::vector<fs::path> const& cache_dirs, std::string_view repo_id,
    std::string_view revision, std::string_view filename)
{
    std::vector<fs::path> copies;
    for (auto const& snapshot : hub_snapshot_dirs(cache_dirs, repo_id, revision)) {
        auto path = snapshot / std::string(filename);
        std::error_code error;
        auto const target = fs::status(path, error);
        bool const usable = !error && fs::exists(target) && !fs::is_directory(target);
        // The link itself is examined here, which is what lets a link with a missing target into
        // the list.
        bool const link = fs::is_symlink(fs::symlink_status(path, error));
        if (usable || link)
            copies.push_back(std::move(path));
    }
    return copies;
}

std::optional<fs::path> find_in_hub_cache(std::vector<fs::path> const& cache_dirs, std::string_view repo_id,
    std::string_view revision, std::string_view filename)
{
    // The list may hold dangling links, so each target is checked again before a path is returned.
    for (auto& path : hub_cached_copies(cache_dirs, repo_id, revision, filename)) {
        std::error_code error;
        auto const target = fs::status(path, error);
        if (!error && fs::exists(target) && !fs::is_directory(target))
            return std::move(path);
    }
    return std::nullopt;
}

bool path_exists(fs::path const& path)
{
    std::error_code error;
    return fs::exists(path, error) && !error;
}

bool is_file_following_links(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::status(path, error);
    return !error && fs::is_regular_file(status);
}

}
