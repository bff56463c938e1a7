/*
 * Fetches one repository file into the shared cache and checks its SHA-256 before the content gets
 * its final name. A HEAD request comes first, because the commit and ETag it returns become path
 * components and must pass the name check before a path is built. The body goes into an unfinished
 * blob, in pieces over several threads when the size is known and not zero, else as one stream,
 * while the finished prefix is recorded for a later resume. Length and digest are checked next,
 * then the blob is renamed, linked from the snapshot and named by the ref, in that order. Error
 * flags tell the caller whether another attempt makes sense.
 */
#include "managers/model/download/hub_client.hpp"

#include "http/http_session.hpp"
#include "managers/model/download/direct_download.hpp"
#include "managers/model/download/verification.hpp"
#include "managers/model/hub_cache.hpp"

#include "platform/system/system.hpp"
#include "utils/logging.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace korvid::managers::model::download {

namespace fs = std::filesystem;

namespace {

using FileResult = Result<fs::path, HubError>;

// The braces fill HubError in declaration order: cancelled, message, permanent. Here permanent
// stays false, so the caller may try again.
HubError failure(std::string message)
{
    return HubError { false, std::move(message) };
}

// What another attempt would meet just the same: it fails the download at once.
HubError refusal(std::string message)
{
    return HubError { false, std::move(message), true };
}

bool is_http_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The weak marker goes first, since it stands outside the quotes: W/"abc" becomes "abc" in quotes,
// then abc. A lone quote character is left alone by the length check.
std::string strip_etag(std::string_view text)
{
    if (text.starts_with("W/"))
        text.remove_prefix(2);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

// The whole text must be a decimal number that fits 64 bits. "12x", "-1", an empty text or an
// overflow give none rather than 0 or a partial value, so a bad header or record is not mistaken
// for a size.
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
    // For "a/b.bin" (7 characters) the parts start at 0 and 2, then start becomes 8 and the loop
    // ends. The comparison includes equality so that a trailing slash still yields its empty last
    // part.
    while (start <= path.size()) {
        auto const slash = std::min(path.find('/', start), path.size());
        auto const part = path.substr(start, slash - start);
        // curl_easy_escape measures the text itself with strlen when the length is 0, which would
        // run past this part, so parts must not be empty. download() makes sure of that by
        // checking the revision and the file name before it builds the address.
        char* escaped = curl_easy_escape(nullptr, part.data(), static_cast<int>(part.size()));
        if (!out.empty() || start > 0)
            out += '/';
        out += escaped ? escaped : "";
        // The escaped text was allocated by libcurl and has to go back through curl_free.
        curl_free(escaped);
        start = slash + 1;
    }
    return out;
}

// Each component must pass is_safe_cache_name, so "a//b", "a/" and "a/../b" are all refused. This
// keeps the snapshot path that download() builds from the name inside the snapshot folder.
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

// When ask_metadata returns one of these, commit and etag have passed is_safe_cache_name and may
// be used as path components. An absent size means the hub gave no exact one, which rules out
// pieces and resuming.
struct FileMeta {
    std::string commit;
    std::string etag;
    std::optional<std::uint64_t> size;
    std::string download_url;
};

// Closes its descriptor at the end of its life; -1 means none is open. It must have one owner, as
// a copy would close the same number twice.
struct Fd {
    int fd { -1 };
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Downloads the body for one call of download(). It keeps references to the timings and the
// progress object, so both must outlive it, and update() on the latter is called from several
// threads at once.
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
        http::HttpRequest request;
        request.url = url;
        // Both ends are inclusive, as in the Range header: bytes=0-99 asks for 100 bytes. Without
        // an end no Range is sent and the whole file is expected.
        if (end)
            request.headers.push_back(fmt::format("Range: bytes={}-{}", start, *end));
        request.connect_timeout = m_timings.connect_timeout;
        request.headers_timeout = m_timings.response_headers_timeout;
        // The file offset of the next byte to write; it grows after a successful write and at the
        // end shows whether the piece is complete.
        std::uint64_t position = start;
        http::HttpHandlers handlers;
        handlers.on_response = [&](http::HttpResponseHead const& head) -> http::HttpVerdict {
            // A server that ignores Range answers 200 with the file from byte 0. That fits a piece
            // that starts at 0, but for a later piece the bytes would land at the wrong offsets,
            // so it is an error there.
            bool const whole = !end || (start == 0 && head.status == 200);
            if (head.status == 206 && end)
                return {};
            if (head.status >= 200 && head.status < 300 && whole)
                return {};
            return Error::format("HTTP status {} for {}", http::status_with_reason(head.status), url);
        };
        handlers.on_chunk = [&](std::span<char const> chunk) -> http::HttpVerdict {
            // Checked before the write, because bytes past the end would overwrite a piece that
            // belongs to another stream. For piece 0-99 at position 90, a chunk of 20 bytes
            // reaches 110, more than 100, and ends the transfer.
            if (end && position + chunk.size() > *end + 1)
                return Error::format("the hub sent more than the piece {}-{} of {}", start, *end, url);
            // The streams share one descriptor, so the offset travels with each write instead of
            // relying on a common file position.
            TRY(platform::system::write_all_at(fd, chunk.data(), chunk.size(), position));
            position += chunk.size();
            m_progress.update(chunk.size());
            return {};
        };
        // A redirect to an address that is not HTTP(S) (file://) is refused by libcurl, and would be again.
        bool bad_address = false;
        handlers.on_transport_error = [&](http::HttpTransportError const& error) { bad_address = error.kind == http::HttpFailureKind::Url; };
        auto outcome = http::http_perform(request, handlers, m_cancel);
        if (outcome.is_error())
            return bad_address ? refusal(outcome.error().message()) : failure(outcome.error().message());
        // The token also fires when another piece has failed, so this result does not by itself
        // mean that the user cancelled; pieces() sorts that out.
        if (outcome.value() == http::HttpOutcome::Cancelled)
            return HubError { true, "download cancelled" };
        // A transfer can complete with fewer bytes than asked for. Piece 0-99 must leave the
        // position at 100, else the gap would be marked as done.
        if (end && position != *end + 1)
            return failure(fmt::format("the piece {}-{} of {} ended at byte {}", start, *end, url, position));
        return {};
    }

    // Bytes [from, size) in pieces of `piece_bytes` over `streams` threads; the first failure
    // stops the others. `written` hears every growth of the run of finished bytes from 0.
    Result<void, HubError> pieces(std::string const& url, int fd, std::uint64_t from, std::uint64_t size,
        std::size_t streams, std::function<void(std::uint64_t)> const& written)
    {
        auto const piece_bytes = std::max<std::uint64_t>(1, m_timings.hub_piece_bytes);
        // Rounds up: from 100 to 1000 with pieces of 400 gives (900 + 399) / 400 = 3, namely
        // 100-499, 500-899 and 900-999. The caller must pass a start below the size, since the
        // subtraction is unsigned.
        auto const count = (size - from + piece_bytes - 1) / piece_bytes;
        std::atomic<std::uint64_t> next { 0 };
        std::mutex mutex;
        std::optional<HubError> first_error;
        // Neighbouring flags of a vector<bool> share storage, so even writes to different indexes
        // need the mutex.
        std::vector<bool> done(count, false);
        std::uint64_t run = 0; // pieces finished from the first on
        auto worker = [&] {
            for (;;) {
                // The atomic counter hands each index to one worker, lowest first, which keeps the
                // unfinished gaps near the end of the run.
                auto const index = next.fetch_add(1);
                if (index >= count || m_cancel.is_cancelled())
                    return;
                auto const start = from + index * piece_bytes;
                auto const end = std::min(size, start + piece_bytes) - 1;
                auto result = piece(url, fd, start, end);
                std::lock_guard lock(mutex);
                if (result.is_error()) {
                    // The error is stored before the token fires, and under the same lock. The
                    // other streams then come back as cancelled, and their results cannot replace
                    // the real cause.
                    if (!first_error)
                        first_error = result.error();
                    m_cancel.cancel();
                    return;
                }
                done[index] = true;
                auto const before = run;
                // With pieces 0 and 2 done the run is 1; when piece 1 arrives it jumps to 3. In
                // the example above that reports min(1000, 100 + 3 * 400) = 1000, as the last
                // piece is shorter than the others.
                while (run < count && done[run])
                    ++run;
                // Called with the mutex held, so the reported prefixes grow in order and the
                // callback needs no lock of its own.
                if (run != before)
                    written(std::min(size, from + run * piece_bytes));
            }
        };
        std::vector<std::thread> threads;
        // Starts at 1 because the calling thread works too: 4 streams for 3 pieces make 2 extra
        // threads.
        for (std::size_t i = 1; i < std::min<std::uint64_t>(streams, count); ++i)
            threads.emplace_back(worker);
        worker();
        for (auto& thread : threads)
            thread.join();
        // Asks the caller's token, not the child that a failed piece fires, so that a failure is
        // not reported as a cancel. The threads are joined by now, so first_error can be read
        // without the lock.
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

// The hub's own answer about a file: a HEAD request that does not follow the redirect.
Result<http::HttpResponseHead, HubError> ask_hub(std::string const& url, DownloadTimings const& timings,
    utils::CancelToken const& cancel)
{
    http::HttpRequest request;
    request.url = url;
    request.head_only = true;
    // The commit and the linked tag are read from the hub's own answer, not from that of the host
    // it redirects to.
    request.follow_redirects = false;
    request.connect_timeout = timings.connect_timeout;
    request.headers_timeout = timings.response_headers_timeout;
    http::HttpResponseHead head;
    http::HttpHandlers handlers;
    handlers.on_response = [&](http::HttpResponseHead const& received) -> http::HttpVerdict {
        head = received;
        return {};
    };
    // The transfer's error is passed on as text, so the kind of failure is caught here in the
    // callback and put on the HubError afterwards.
    bool unreachable = false;
    handlers.on_transport_error = [&](http::HttpTransportError const& error) {
        unreachable = error.kind == http::HttpFailureKind::Connect || error.kind == http::HttpFailureKind::Timeout;
    };
    auto outcome = http::http_perform(request, handlers, cancel);
    if (outcome.is_error()) {
        auto error = failure(outcome.error().message());
        error.unreachable = unreachable;
        return error;
    }
    if (outcome.value() == http::HttpOutcome::Cancelled)
        return HubError { true, "download cancelled" };
    return head;
}

// Turns the hub's answer into checked metadata. A redirect counts as success here, and its target
// becomes the download address; other statuses outside 200 to 299 are failures that may be
// retried.
Result<FileMeta, HubError> ask_metadata(std::string const& url, DownloadTimings const& timings,
    utils::CancelToken const& cancel)
{
    auto asked = ask_hub(url, timings, cancel);
    if (asked.is_error())
        return std::move(asked).error();
    auto head = std::move(asked).value();
    if (head.redirect_url.empty())
        head.redirect_url = absolute_location(url, head.header("location").value_or(""));
    bool const moved = head.status >= 300 && head.status < 400;
    // Refuses a redirect whose Location cannot be used. A 3xx answer with no Location at all
    // passes this check and ends as a status error below.
    if (auto const location = head.header("location"); moved && (head.redirect_url.empty() ? location.has_value() : !is_http_address(head.redirect_url)))
        return refusal(fmt::format("the hub sends {} on to {}, which is not an HTTP or HTTPS address; not fetched", url,
            head.redirect_url.empty() ? *location : head.redirect_url));
    bool const redirect = moved && !head.redirect_url.empty();
    if (!redirect && (head.status < 200 || head.status > 299))
        return failure(fmt::format("HTTP status {} for {}", http::status_with_reason(head.status), url));

    FileMeta meta;
    // A missing header becomes an empty name, which is_safe_cache_name refuses further down.
    meta.commit = head.header("x-repo-commit").value_or("");
    auto etag = head.header("x-linked-etag");
    if (!etag)
        etag = head.header("etag");
    meta.etag = strip_etag(etag.value_or(""));
    meta.size = parse_size(head.header("x-linked-size"));
    // The Content-Length of a redirect describes the redirect's own body, not the file, so it
    // counts just when the hub serves the file itself.
    if (!meta.size && !redirect)
        meta.size = head.content_length;
    meta.download_url = redirect ? head.redirect_url : url;
    // The cache's paths are made of these names; the same answer comes again on a retry.
    if (!is_safe_cache_name(meta.commit))
        return refusal(fmt::format("the hub named no usable commit for {}", url));
    if (!is_safe_cache_name(meta.etag))
        return refusal(fmt::format("the hub named no usable ETag for {}; the file would be unverified and is not installed", url));
    return meta;
}

// An unfinished blob keeps its bytes between attempts and runs. The pieces of several streams
// finish out of order, so a record beside it ("<blob>.incomplete.done") holds how many bytes
// from the start are known to be written; the file is cut back to that length whenever an
// attempt ends, so that it is always a plain prefix of the file, as the hub's own tools leave
// theirs. Without a record the file's length counts.
class UnfinishedBlob {
public:
    explicit UnfinishedBlob(fs::path blob)
        : m_path(blob.string() + ".incomplete")
        , m_record(blob.string() + ".incomplete.done")
    {
    }

    // Opens it and says from which byte the file continues (0 when nothing usable is there).
    Result<std::uint64_t, HubError> open(std::optional<std::uint64_t> size)
    {
        // Opened without O_TRUNC, so that the bytes of an earlier attempt survive.
        m_file.fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_file.fd < 0)
            return failure(platform::system::error_text(errno));
        struct stat info {};
        std::uint64_t const length = ::fstat(m_file.fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        std::uint64_t prefix = length;
        // The smaller of record and length wins. Record 500 with a 900-byte file gives 500, as
        // there may be gaps after it; record 500 with a 300-byte file gives 300.
        if (auto const text = read_record())
            prefix = std::min(prefix, *text);
        if (!size || prefix > *size)
            prefix = 0; // a file of unknown size is fetched whole
        // Writes the record before any piece arrives. From then on streams may write beyond a gap,
        // and the file's length no longer tells how much of it is complete.
        TRY(keep(prefix));
        return prefix;
    }

    // Cuts the file back to `prefix` bytes and records them.
    Result<void, HubError> keep(std::uint64_t prefix)
    {
        if (::ftruncate(m_file.fd, static_cast<off_t>(prefix)) != 0)
            return failure(platform::system::error_text(errno));
        written(prefix);
        return {};
    }
    void written(std::uint64_t prefix)
    {
        std::ofstream out(m_record, std::ios::trunc);
        out << prefix;
    }
    void remove()
    {
        std::error_code ignored;
        fs::remove(m_path, ignored);
        fs::remove(m_record, ignored);
    }
    // The rename comes before the record's removal. If the process stops in between, the leftover
    // record does no harm: a new unfinished file has length 0, and open() takes the smaller value.
    Result<void, HubError> become(fs::path const& blob)
    {
        std::error_code error;
        fs::rename(m_path, blob, error);
        if (error)
            return failure(error.message());
        fs::remove(m_record, error);
        return {};
    }
    int fd() const { return m_file.fd; }
    fs::path const& path() const { return m_path; }

private:
    std::optional<std::uint64_t> read_record() const
    {
        std::ifstream in(m_record);
        std::string text;
        if (!in || !std::getline(in, text))
            return std::nullopt;
        return parse_size(text);
    }

    fs::path m_path;
    fs::path m_record;
    Fd m_file;
};

Result<void, HubError> write_ref(fs::path const& repository, std::string const& revision, std::string const& commit)
{
    // A revision that is itself the commit needs no ref, since the snapshot folder already bears
    // that name.
    if (revision == commit)
        return {};
    std::error_code error;
    // This error is not looked at: without the folder the stream fails to open, and the check
    // after the write reports it.
    fs::create_directories(repository / "refs", error);
    std::ofstream out(repository / "refs" / revision, std::ios::trunc);
    out << commit;
    if (!out)
        return failure(fmt::format("couldn't write the ref {}", revision));
    return {};
}

}

Result<std::optional<std::string>, HubError> hub_stated_sha256(std::string const& url, DownloadTimings const& timings,
    utils::CancelToken const& cancel)
{
    if (auto const insecure = insecure_address_reason(url))
        return refusal(*insecure);
    auto asked = ask_hub(url, timings, cancel);
    if (asked.is_error())
        return std::move(asked).error();
    auto const& head = asked.value();
    // Redirects pass, because the linked tag may come with the redirect answer itself.
    if (head.status >= 400)
        return failure(fmt::format("HTTP status {} for {}", http::status_with_reason(head.status), url));
    // The linked tag is asked first, but one that is not a SHA-256 does not end the search; the
    // plain ETag is still tried.
    for (auto const* name : { "x-linked-etag", "etag" })
        if (auto const value = head.header(name); value && is_sha256_hex(strip_etag(*value)))
            return std::optional(strip_etag(*value));
    // Success without a digest, which callers must keep apart from an error.
    return std::optional<std::string>();
}

// An allow list: separators, spaces, "%" and non-ASCII bytes are refused along with "." and "..",
// so a name from the hub or the catalog cannot lead out of its folder.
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
    auto endpoint = hub_endpoint_from_environment();
    if (auto const insecure = insecure_address_reason(endpoint))
        return Error::format("HF_ENDPOINT {}", *insecure);
    // The first folder is the one written to, and a stream count of 0 is raised to 1.
    return HubClient(std::move(endpoint), cache_dirs.front(), std::max<std::size_t>(1, streams), timings);
}

// Validates the names, asks the hub, then does just the steps the cache still lacks. A snapshot
// entry that exists ends the call early, and a blob that exists skips the transfer. The directory,
// link and ref steps are reached with a blob in place.
FileResult HubClient::download(std::string const& repo_id, std::string const& asked_revision,
    std::string const& filename, HubFileProgress& progress, utils::CancelToken const& cancel,
    std::optional<std::string> const& known_sha256) const
{
    // A revision the catalog does not know is the repository's main branch.
    std::string const revision = asked_revision.empty() ? "main" : asked_revision;
    // The part after the first slash must be a plain name too, so "a/b/c" is refused because "b/c"
    // contains a slash.
    auto const slash = repo_id.find('/');
    if (slash == std::string::npos || !is_safe_cache_name(repo_id.substr(0, slash))
        || !is_safe_cache_name(repo_id.substr(slash + 1)))
        return refusal(fmt::format("not a repository id: {}", repo_id));
    if (!is_safe_cache_name(revision))
        return refusal(fmt::format("not a revision: {}", revision));
    if (!is_safe_relative_file(filename))
        return refusal(fmt::format("not a repository file name: {}", filename));

    auto const url = fmt::format("{}/{}/resolve/{}/{}", m_endpoint, repo_id, escape_path(revision), escape_path(filename));
    auto meta = ask_metadata(url, m_timings, cancel);
    if (meta.is_error())
        return std::move(meta).error();

    auto const repository = hub_repository_dir(m_cache_dir, repo_id);
    auto const pointer = repository / "snapshots" / meta->commit / filename;
    auto const blob = repository / "blobs" / meta->etag;
    std::error_code error;
    // The file is already there, so nothing is fetched and the progress object hears nothing. The
    // ref is still written, since the revision may have moved to this commit since the last call.
    if (is_file_following_links(pointer)) {
        if (auto ref = write_ref(repository, revision, meta->commit); ref.is_error())
            return std::move(ref).error();
        return pointer;
    }

    // The hub's digest of the file, reached over HTTPS (or on this machine), is what makes the
    // content trusted; without one the file would be unverified.
    std::optional<std::string> const hub_sha256 = is_sha256_hex(meta->etag) ? std::optional(meta->etag) : std::nullopt;
    if (!hub_sha256 && !known_sha256)
        return refusal(fmt::format(
            "the hub names no SHA-256 for {} ({}); the file would be unverified and is not installed", filename, url));
    if (hub_sha256 && known_sha256 && *hub_sha256 != *known_sha256)
        return refusal(fmt::format("the hub's SHA-256 of {} ({}) differs from the catalog's ({}); not installed",
            filename, *hub_sha256, *known_sha256));
    // When both digests exist they are equal at this point; the catalog's stands in when the hub
    // names none.
    auto const expected = known_sha256 ? *known_sha256 : *hub_sha256;

    progress.init(meta->size.value_or(0), filename);
    // A blob under its final name is used without hashing it again, which is why become() below
    // must come after the digest check.
    if (!is_file_following_links(blob)) {
        fs::create_directories(blob.parent_path(), error);
        if (error)
            return failure(error.message());
        UnfinishedBlob unfinished(blob);
        auto const from = unfinished.open(meta->size);
        if (from.is_error())
            return std::move(from).error();
        if (*from > 0) {
            log::info(kDownloadLogTarget, "Resuming {} from byte {}", filename, *from);
            // The resumed bytes are reported as one first update, which HubProgressReporter takes
            // as its starting point and not as speed.
            progress.update(*from);
        }
        Fetcher fetcher(m_timings, progress, cancel);
        std::uint64_t kept = *from;
        // Three cases: a known size with bytes missing goes to pieces(); a prefix that already
        // equals the size needs no transfer and goes on to the checks; an unknown or zero size is
        // fetched by one request without a Range.
        auto fetched = meta->size && *meta->size > 0
            ? (kept < *meta->size ? fetcher.pieces(meta->download_url, unfinished.fd(), kept, *meta->size, m_streams,
                                        [&](std::uint64_t prefix) {
                                            kept = prefix;
                                            unfinished.written(prefix);
                                        })
                                  : Result<void, HubError>())
            : fetcher.piece(meta->download_url, unfinished.fd(), 0, std::nullopt);
        if (fetched.is_error()) {
            // Cuts off whatever lies beyond the finished run, since the gaps before it would
            // otherwise look like content.
            if (meta->size)
                (void)unfinished.keep(kept); // what came after a gap waits for the next attempt
            return std::move(fetched).error();
        }
        auto const on_disk = fs::file_size(unfinished.path(), error);
        if (error || (meta->size && on_disk != *meta->size))
            return failure(fmt::format("download of {} incomplete: expected {} bytes, got {}", filename,
                meta->size.value_or(0), error ? 0 : on_disk));
        // Hashes the file on disk rather than the stream, so bytes from earlier attempts are
        // covered as well.
        auto digest = sha256_file(unfinished.path());
        if (digest.is_error() || digest.value() != expected) {
            // Keeping the bytes would make the next attempt resume from the same bad content. With
            // them gone it starts at 0, and the error is not permanent, so a retry can follow.
            unfinished.remove();
            return failure(fmt::format("SHA256 mismatch for {}: expected {}, got {}", filename, expected,
                digest ? digest.value() : digest.error().message()));
        }
        if (auto became = unfinished.become(blob); became.is_error())
            return std::move(became).error();
    }

    fs::create_directories(pointer.parent_path(), error);
    if (error)
        return failure(error.message());
    if (fs::is_symlink(fs::symlink_status(pointer, error)))
        fs::remove(pointer, error); // a dangling link from an earlier, removed blob
    // The relative target keeps the link valid when the whole cache folder is moved.
    fs::create_symlink(fs::relative(blob, pointer.parent_path()), pointer, error);
    if (error) {
        error.clear();
        // Where links cannot be made, the snapshot gets a full copy of the blob.
        fs::copy_file(blob, pointer, fs::copy_options::overwrite_existing, error);
        if (error)
            return failure(error.message());
    }
    // Written last, so that the ref names this commit after the file is in its snapshot.
    if (auto ref = write_ref(repository, revision, meta->commit); ref.is_error())
        return std::move(ref).error();
    progress.finish();
    return pointer;
}

}
