#include "managers/model/download/hub_client.hpp"

#include "managers/model/download/direct_download.hpp"
#include "managers/model/download/http_transfer.hpp"
#include "managers/model/download/verification.hpp"
#include "managers/model/hub_cache.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace korvid::managers::model::download {

namespace fs = std::filesystem;

namespace {

using FileResult = Result<fs::path, HubError>;

HubError failure(std::string message)
{
    return HubError { false, std::move(message) };
}

std::string strip_etag(std::string_view text)
{
    if (text.starts_with("W/"))
        text.remove_prefix(2);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

std::optional<std::uint64_t> parse_size(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// Each path component escaped on its own, so "a/b.bin" keeps its slash.
std::string escape_path(std::string_view path)
{
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto const slash = std::min(path.find('/', start), path.size());
        auto const part = path.substr(start, slash - start);
        char* escaped = curl_easy_escape(nullptr, part.data(), static_cast<int>(part.size()));
        if (!out.empty() || start > 0)
            out += '/';
        out += escaped ? escaped : "";
        curl_free(escaped);
        start = slash + 1;
    }
    return out;
}

bool is_safe_relative_file(std::string_view filename)
{
    if (filename.empty() || filename.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= filename.size()) {
        auto const slash = std::min(filename.find('/', start), filename.size());
        if (!is_safe_cache_name(filename.substr(start, slash - start)))
            return false;
        start = slash + 1;
    }
    return true;
}

// A Location header against the address it answered: absolute as it is, "/path" on the same origin.
std::string absolute_location(std::string const& url, std::string const& location)
{
    if (location.starts_with("http://") || location.starts_with("https://") || location.empty())
        return location;
    auto const scheme = url.find("://");
    auto const path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    auto const origin = url.substr(0, path);
    return location.starts_with('/') ? origin + location : std::string();
}

struct FileMeta {
    std::string commit;
    std::string etag;
    std::optional<std::uint64_t> size;
    std::string download_url;
};

struct Fd {
    int fd { -1 };
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

class Fetcher {
public:
    Fetcher(DownloadTimings const& timings, HubFileProgress& progress, utils::CancelToken const& cancel)
        : m_timings(timings)
        , m_progress(progress)
        , m_cancel(cancel.child())
        , m_user(cancel)
    {
    }

    // Writes [start, end] of the file at `url` into `fd` at the same offsets.
    Result<void, HubError> piece(std::string const& url, int fd, std::uint64_t start, std::optional<std::uint64_t> end)
    {
        HttpRequest request;
        request.url = url;
        if (end)
            request.headers.push_back(fmt::format("Range: bytes={}-{}", start, *end));
        request.connect_timeout = m_timings.connect_timeout;
        request.headers_timeout = m_timings.response_headers_timeout;
        std::uint64_t position = start;
        HttpHandlers handlers;
        handlers.on_response = [&](HttpResponseHead const& head) -> HttpVerdict {
            bool const whole = !end || (start == 0 && head.status == 200);
            if (head.status == 206 && end)
                return {};
            if (head.status >= 200 && head.status < 300 && whole)
                return {};
            return Error::format("HTTP status {} for {}", status_with_reason(head.status), url);
        };
        handlers.on_chunk = [&](std::span<char const> chunk) -> HttpVerdict {
            if (end && position + chunk.size() > *end + 1)
                return Error::format("the hub sent more than the piece {}-{} of {}", start, *end, url);
            std::size_t written = 0;
            while (written < chunk.size()) {
                auto const n = ::pwrite(fd, chunk.data() + written, chunk.size() - written,
                    static_cast<off_t>(position + written));
                if (n < 0)
                    return Error(std::strerror(errno));
                written += static_cast<std::size_t>(n);
            }
            position += chunk.size();
            m_progress.update(chunk.size());
            return {};
        };
        auto outcome = http_perform(request, handlers, m_cancel);
        if (outcome.is_error())
            return failure(outcome.error().message());
        if (outcome.value() == HttpOutcome::Cancelled)
            return HubError { true, "download cancelled" };
        if (end && position != *end + 1)
            return failure(fmt::format("the piece {}-{} of {} ended at byte {}", start, *end, url, position));
        return {};
    }

    // Pieces of `piece_bytes` over `streams` threads; the first failure stops the others.
    Result<void, HubError> pieces(std::string const& url, int fd, std::uint64_t size, std::size_t streams)
    {
        auto const piece_bytes = std::max<std::uint64_t>(1, m_timings.hub_piece_bytes);
        auto const count = (size + piece_bytes - 1) / piece_bytes;
        std::atomic<std::uint64_t> next { 0 };
        std::mutex mutex;
        std::optional<HubError> first_error;
        auto worker = [&] {
            for (;;) {
                auto const index = next.fetch_add(1);
                if (index >= count || m_cancel.is_cancelled())
                    return;
                auto const start = index * piece_bytes;
                auto const end = std::min(size, start + piece_bytes) - 1;
                auto result = piece(url, fd, start, end);
                if (result.is_error()) {
                    std::lock_guard lock(mutex);
                    if (!first_error)
                        first_error = result.error();
                    m_cancel.cancel();
                    return;
                }
            }
        };
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < std::min<std::uint64_t>(streams, count); ++i)
            threads.emplace_back(worker);
        worker();
        for (auto& thread : threads)
            thread.join();
        if (m_user.is_cancelled())
            return HubError { true, "download cancelled" };
        if (first_error)
            return *first_error;
        return {};
    }

private:
    DownloadTimings const& m_timings;
    HubFileProgress& m_progress;
    utils::CancelToken m_cancel; // also fired by a failed piece, to stop the other streams
    utils::CancelToken m_user;
};

Result<FileMeta, HubError> ask_metadata(std::string const& url, DownloadTimings const& timings,
    utils::CancelToken const& cancel)
{
    HttpRequest request;
    request.url = url;
    request.head_only = true;
    request.follow_redirects = false;
    request.connect_timeout = timings.connect_timeout;
    request.headers_timeout = timings.response_headers_timeout;
    HttpResponseHead head;
    HttpHandlers handlers;
    handlers.on_response = [&](HttpResponseHead const& received) -> HttpVerdict {
        head = received;
        return {};
    };
    auto outcome = http_perform(request, handlers, cancel);
    if (outcome.is_error())
        return failure(outcome.error().message());
    if (outcome.value() == HttpOutcome::Cancelled)
        return HubError { true, "download cancelled" };
    if (head.redirect_url.empty())
        head.redirect_url = absolute_location(url, head.header("location").value_or(""));
    bool const redirect = head.status >= 300 && head.status < 400 && !head.redirect_url.empty();
    if (!redirect && (head.status < 200 || head.status > 299))
        return failure(fmt::format("HTTP status {} for {}", status_with_reason(head.status), url));

    FileMeta meta;
    meta.commit = head.header("x-repo-commit").value_or("");
    auto etag = head.header("x-linked-etag");
    if (!etag)
        etag = head.header("etag");
    meta.etag = strip_etag(etag.value_or(""));
    meta.size = parse_size(head.header("x-linked-size"));
    if (!meta.size && !redirect)
        meta.size = head.content_length;
    meta.download_url = redirect ? head.redirect_url : url;
    if (!is_safe_cache_name(meta.commit))
        return failure(fmt::format("the hub named no usable commit for {}", url));
    if (!is_safe_cache_name(meta.etag))
        return failure(fmt::format("the hub named no usable ETag for {}", url));
    return meta;
}

Result<void, HubError> write_ref(fs::path const& repository, std::string const& revision, std::string const& commit)
{
    if (revision == commit)
        return {};
    std::error_code error;
    fs::create_directories(repository / "refs", error);
    std::ofstream out(repository / "refs" / revision, std::ios::trunc);
    out << commit;
    if (!out)
        return failure(fmt::format("couldn't write the ref {}", revision));
    return {};
}

}

bool is_safe_cache_name(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (char c : name) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

Result<HubClient> HubClient::from_environment(std::vector<fs::path> const& cache_dirs, std::size_t streams,
    DownloadTimings const& timings)
{
    if (cache_dirs.empty())
        return Error("no cache folder: neither HF_HOME nor a home folder is known");
    std::string endpoint = kPublicHubEndpoint;
    if (char const* value = std::getenv("HF_ENDPOINT"); value && *value)
        endpoint = value;
    while (endpoint.ends_with('/'))
        endpoint.pop_back();
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
        return Error::format("HF_ENDPOINT is not an http(s) address: {}", endpoint);
    return HubClient(std::move(endpoint), cache_dirs.front(), std::max<std::size_t>(1, streams), timings);
}

FileResult HubClient::download(std::string const& repo_id, std::string const& asked_revision,
    std::string const& filename, HubFileProgress& progress, utils::CancelToken const& cancel) const
{
    // A revision the catalog does not know is the repository's main branch.
    std::string const revision = asked_revision.empty() ? "main" : asked_revision;
    auto const slash = repo_id.find('/');
    if (slash == std::string::npos || !is_safe_cache_name(repo_id.substr(0, slash))
        || !is_safe_cache_name(repo_id.substr(slash + 1)))
        return failure(fmt::format("not a repository id: {}", repo_id));
    if (!is_safe_cache_name(revision))
        return failure(fmt::format("not a revision: {}", revision));
    if (!is_safe_relative_file(filename))
        return failure(fmt::format("not a repository file name: {}", filename));

    auto const url = fmt::format("{}/{}/resolve/{}/{}", m_endpoint, repo_id, escape_path(revision), escape_path(filename));
    auto meta = ask_metadata(url, m_timings, cancel);
    if (meta.is_error())
        return std::move(meta).error();

    auto const repository = hub_repository_dir(m_cache_dir, repo_id);
    auto const pointer = repository / "snapshots" / meta->commit / filename;
    auto const blob = repository / "blobs" / meta->etag;
    std::error_code error;
    if (is_file_following_links(pointer)) {
        if (auto ref = write_ref(repository, revision, meta->commit); ref.is_error())
            return std::move(ref).error();
        return pointer;
    }

    progress.init(meta->size.value_or(0), filename);
    if (!is_file_following_links(blob)) {
        fs::create_directories(blob.parent_path(), error);
        if (error)
            return failure(error.message());
        auto const incomplete = fs::path(blob.string() + ".incomplete");
        Fd file { ::open(incomplete.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) };
        if (file.fd < 0)
            return failure(std::strerror(errno));
        Fetcher fetcher(m_timings, progress, cancel);
        auto fetched = meta->size && *meta->size > 0
            ? fetcher.pieces(meta->download_url, file.fd, *meta->size, m_streams)
            : fetcher.piece(meta->download_url, file.fd, 0, std::nullopt);
        if (fetched.is_error())
            return std::move(fetched).error();
        auto const on_disk = fs::file_size(incomplete, error);
        if (error || (meta->size && on_disk != *meta->size))
            return failure(fmt::format("download of {} incomplete: expected {} bytes, got {}", filename,
                meta->size.value_or(0), error ? 0 : on_disk));
        // A large file's ETag is its SHA-256: the content is checked before it becomes a blob.
        if (is_sha256_hex(meta->etag)) {
            auto digest = sha256_file(incomplete);
            if (digest.is_error() || digest.value() != meta->etag) {
                fs::remove(incomplete, error);
                return failure(fmt::format("SHA256 mismatch for {}: expected {}, got {}", filename, meta->etag,
                    digest ? digest.value() : digest.error().message()));
            }
        }
        fs::rename(incomplete, blob, error);
        if (error)
            return failure(error.message());
    }

    fs::create_directories(pointer.parent_path(), error);
    if (error)
        return failure(error.message());
    if (fs::is_symlink(fs::symlink_status(pointer, error)))
        fs::remove(pointer, error); // a dangling link from an earlier, removed blob
    fs::create_symlink(fs::relative(blob, pointer.parent_path()), pointer, error);
    if (error) {
        error.clear();
        fs::copy_file(blob, pointer, fs::copy_options::overwrite_existing, error);
        if (error)
            return failure(error.message());
    }
    if (auto ref = write_ref(repository, revision, meta->commit); ref.is_error())
        return std::move(ref).error();
    progress.finish();
    return pointer;
}

}
