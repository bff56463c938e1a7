/*
 * Runs one HTTP request at a time over libcurl's multi interface, streaming the response to
 * caller-supplied handlers. The perform call sets up the easy handle, then loops: it drives curl,
 * looks for a finished transfer, then for cancellation and the two time limits, and sleeps
 * briefly. During the drive step curl calls back into on_header and on_body, which share a
 * stack-held Transfer with the loop and leave a handler's refusal there. The head is reported
 * before body bytes, and only for the final response, not for interim ones or followed redirects.
 * A session keeps its handles between requests so connections can be reused, and a pool lets
 * several sessions share them.
 */
#include "http/http_session.hpp"
#include "utils/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace korvid::http {

namespace {

using Clock = std::chrono::steady_clock;

// Longest sleep between loop passes, so an idle transfer still checks cancellation and the time
// limits about 20 times a second.
constexpr int kStepMilliseconds = 50;
// 524288 bytes asked of curl as its receive buffer; chunks given to on_body may be smaller.
constexpr long kReceiveBufferBytes = 512 * 1024;

// curl needs its global setup before other calls; call_once also makes a second thread wait until
// the first has finished it.
void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns a view into the caller's text, without a copy. Line ends are stripped only at the back,
// so the "\r\n" line that closes a header block becomes empty, which on_header relies on.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// State of one perform call, reached by the curl callbacks through their user pointer. It only
// refers to the request and handlers, so both must outlive the transfer. The callbacks run inside
// curl_multi_perform on the calling thread, so no lock is needed.
struct Transfer {
    Transfer(HttpRequest const& request, HttpHandlers const& handlers) : request(request), handlers(handlers) {}
    HttpRequest const& request;
    HttpHandlers const& handlers;
    CURL* easy { nullptr };
    HttpResponseHead head;
    // Headers of the response block being read; they move to head only once that block proves to
    // be the final one.
    std::vector<std::pair<std::string, std::string>> current;
    bool head_done { false };
    std::optional<Error> failure; // a callback's verdict
    // Set when the head is finished and again by each body chunk; the silence limit counts from
    // here.
    Clock::time_point last_data;
};

// Tells the response the caller wants from those curl passes through on the way. A 1xx is interim,
// and a 3xx is a hop only if redirects are followed and it names a location: a 304 without one is
// final. The comparison works because on_header has lowered the names.
bool final_response(Transfer& transfer, long status)
{
    if (status >= 100 && status < 200)
        return false;
    if (transfer.request.follow_redirects && status >= 300 && status < 400) {
        for (auto const& [name, value] : transfer.current)
            if (name == "location")
                return false;
    }
    return true;
}

// Publishes the collected headers as the response head and asks on_response for its verdict. An
// interim or redirect response only has its headers dropped, leaving head_done false so that the
// headers timeout keeps running.
void finish_head(Transfer& transfer)
{
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!final_response(transfer, status)) {
        transfer.current.clear();
        return;
    }
    transfer.head.status = status;
    transfer.head.headers = std::move(transfer.current);
    // curl reports -1 for an unknown length, which leaves content_length untouched; a declared
    // length of 0 is still recorded.
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        transfer.head.content_length = static_cast<std::uint64_t>(length);
    // With redirects not followed, curl gives here the absolute URL it would have gone to next.
    char* redirect = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        transfer.head.redirect_url = redirect;
    char* effective = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        transfer.head.effective_url = effective;
    long version = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    // Any other value, including curl's 0 for unknown, is shown as HTTP/1.1.
    transfer.head.http_version = version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
        : version == CURL_HTTP_VERSION_2_0                       ? "HTTP/2"
        : version == CURL_HTTP_VERSION_3                         ? "HTTP/3"
                                                                 : "HTTP/1.1";
    transfer.head_done = true;
    // Starts the silence clock at the head, so a server that sends headers and then no body is
    // caught as stalled too.
    transfer.last_data = Clock::now();
    if (transfer.handlers.on_response) {
        auto verdict = transfer.handlers.on_response(transfer.head);
        if (verdict.is_error())
            transfer.failure = std::move(verdict).error();
    }
}

// curl calls this for each header line, the status line and the closing blank line included; the
// data has no terminating zero. Returning a count other than the one received makes curl abort,
// which is how a refusal by on_response stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    auto const content = trim(line);
    if (content.empty()) {
        finish_head(transfer);
        return transfer.failure ? 0 : size * count;
    }
    // A status line opens a new block, so headers left from an earlier response are not mixed in.
    if (content.starts_with("HTTP/")) {
        transfer.current.clear();
        return size * count;
    }
    auto const colon = content.find(':');
    if (colon != std::string_view::npos) {
        std::pair entry { utils::ascii_lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))) };
        transfer.current.push_back(std::move(entry));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const bytes = size * count;
    // on_response must have had its say before on_chunk sees bytes, even if no blank line has
    // finished the head.
    if (!transfer.head_done)
        finish_head(transfer);
    if (transfer.failure)
        return 0;
    // Taken before on_chunk runs, so time spent in the handler counts towards the silence limit
    // until the next chunk.
    transfer.last_data = Clock::now();
    if (transfer.handlers.on_chunk) {
        auto verdict = transfer.handlers.on_chunk(std::span<char const>(data, bytes));
        if (verdict.is_error()) {
            transfer.failure = std::move(verdict).error();
            return 0;
        }
    }
    return bytes;
}

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sorts curl's codes by the stage that failed. A connect timeout also arrives as
// CURLE_OPERATION_TIMEDOUT and so counts as Timeout, not Connect. A write error caused by a
// handler's refusal does not get here, since perform reports the handler's own error first.
HttpFailureKind failure_kind(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return HttpFailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailureKind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return HttpFailureKind::Send;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpFailureKind::Redirect;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
        return HttpFailureKind::Body;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpFailureKind::Url;
    default:
        return HttpFailureKind::Other;
    }
}

struct MimeFree {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Rounds towards zero, 1500 ms giving 1; used for message text, while the limits are compared in
// full precision.
long whole_seconds(std::chrono::milliseconds duration)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}

// One mutex for each kind of data curl can share, indexed by curl's own lock number.
struct HttpConnectionPool::Locks {
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

// Sets up the share completely before a transfer can use it, because curl refuses to change a
// share in use. If curl gives no share, the constructor stops early and m_share is not assigned.
HttpConnectionPool::HttpConnectionPool() : m_locks(std::make_unique<Locks>())
{
    global_init_once();
    auto* share = curl_share_init();
    if (!share)
        return;
    // Shared and exclusive access both take the plain mutex, since the unlock callback is not told
    // which was asked for. The plus sign turns the lambda into a function pointer, which a
    // variadic call needs.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Locks*>(user)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<Locks*>(user)->locks[data].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, m_locks.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    m_share = share;
}

// curl will not free a share while an easy handle is attached, and a session stays attached after
// perform until its next request or its end, so sessions go first. The locks are members and
// outlive this body, so the cleanup can still take them.
HttpConnectionPool::~HttpConnectionPool()
{
    if (m_share)
        curl_share_cleanup(static_cast<CURLSH*>(m_share));
}

// The name must be given in lower case, as on_header stores it: "Content-Type" finds nothing. Of
// repeated headers the first is returned.
std::optional<std::string> HttpResponseHead::header(std::string_view lower_name) const
{
    for (auto const& [name, value] : headers)
        if (name == lower_name)
            return value;
    return std::nullopt;
}

struct HttpSession::Handles {
    // The multi handle holds the connection pool; the easy handle is reset for each request.
    std::unique_ptr<CURLM, MultiFree> multi;
    // Declared after multi so that it is destroyed first; curl wants the multi handle cleaned up
    // last.
    std::unique_ptr<CURL, EasyFree> easy;
};

// A handle curl could not create stays null here and is reported by perform.
HttpSession::HttpSession() : m_handles(std::make_unique<Handles>())
{
    global_init_once();
    m_handles->multi.reset(curl_multi_init());
    m_handles->easy.reset(curl_easy_init());
}

// Defined here because Handles must be a complete type for its unique_ptr to delete it.
HttpSession::~HttpSession() = default;

// For a single request: connections end with the local session unless the request names a pool.
Result<HttpOutcome> http_perform(HttpRequest const& request, HttpHandlers const& handlers,
    utils::CancelToken const& cancel)
{
    HttpSession session;
    return session.perform(request, handlers, cancel);
}

// Ends as Completed, Cancelled or an error; a status such as 404 is still Completed, and the
// caller judges it from the head. The session has one easy handle, so calls must not overlap, nor
// may a handler start another request on the same session.
Result<HttpOutcome> HttpSession::perform(HttpRequest const& request, HttpHandlers const& handlers,
    utils::CancelToken const& cancel)
{
    if (cancel.is_cancelled())
        return HttpOutcome::Cancelled;
    auto& easy = m_handles->easy;
    auto& multi = m_handles->multi;
    if (!easy || !multi)
        return Error("failed to set up the HTTP client");
    // Clears the previous request's options but keeps live connections and the DNS cache.
    curl_easy_reset(easy.get());

    Transfer transfer { request, handlers };
    transfer.easy = easy.get();

    std::unique_ptr<curl_slist, SlistFree> header_list;
    // Appending returns the list's head, so ownership is handed to curl and taken back each time.
    for (auto const& header : request.headers)
        header_list.reset(curl_slist_append(header_list.release(), header.c_str()));
    // A body is sent at once: waiting for "100 Continue" would cost a round trip or a second.
    if (request.body || !request.form.empty())
        header_list.reset(curl_slist_append(header_list.release(), "Expect:"));

    curl_easy_setopt(easy.get(), CURLOPT_URL, request.url.c_str());
    // Redirects are held to the same two schemes, so a server cannot send the transfer on to a
    // file or FTP URL.
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, request.head_only ? 1L : 0L);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, request.user_agent.c_str());
    // This replaces only the method word, and curl keeps it across followed redirects. A form is
    // left out because curl makes it a POST itself.
    if (!request.method.empty() && request.form.empty())
        curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        // curl does not copy the body, so the request must stay alive until the transfer ends. The
        // explicit size lets a body contain zero bytes.
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, request.body->data());
    }
    std::unique_ptr<curl_mime, MimeFree> mime;
    // Set after the body, so a request that has both sends the form. curl_mime_data copies each
    // part's bytes.
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(easy.get()));
        for (auto const& part : request.form) {
            auto* field = curl_mime_addpart(mime.get());
            curl_mime_name(field, part.name.c_str());
            curl_mime_data(field, part.data.data(), part.data.size());
            if (part.file_name)
                curl_mime_filename(field, part.file_name->c_str());
            if (part.content_type)
                curl_mime_type(field, part.content_type->c_str());
        }
        curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get());
    }
    if (request.pool && request.pool->handle())
        curl_easy_setopt(easy.get(), CURLOPT_SHARE, request.pool->handle());
    // The "*" matches every host, so proxies named in the environment are bypassed as well.
    if (request.no_proxy) {
        curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
        curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    }
    // curl reads 0 as no limit, so a zero timeout is raised to 1 ms.
    if (request.total_timeout)
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(request.total_timeout->count())));
    if (request.keepalive_idle) {
        curl_easy_setopt(easy.get(), CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_TCP_KEEPIDLE, static_cast<long>(request.keepalive_idle->count()));
    }
    if (request.max_idle_connection)
        curl_easy_setopt(easy.get(), CURLOPT_MAXAGE_CONN, static_cast<long>(request.max_idle_connection->count()));
    // curl writes the detailed reason here; it goes to on_transport_error, while the returned
    // error carries the short general text.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
    curl_multi_add_handle(multi.get(), easy.get());

    auto const started = Clock::now();
    std::optional<Result<HttpOutcome>> outcome;
    for (;;) {
        int running = 0;
        auto const code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK) {
            outcome = Result<HttpOutcome>(Error(curl_multi_strerror(code)));
            break;
        }
        // The multi handle holds just this transfer, so none running means it has ended. This is
        // tested before cancellation and the limits, so a transfer that finishes in this pass
        // keeps its real result.
        if (running == 0) {
            int queued = 0;
            CURLcode result = CURLE_OK;
            while (auto* message = curl_multi_info_read(multi.get(), &queued))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            // A refusing handler makes curl report a mere write error, so the handler's own error
            // is taken first and on_transport_error is not called.
            if (transfer.failure)
                outcome = Result<HttpOutcome>(*transfer.failure);
            else if (result != CURLE_OK) {
                outcome = Result<HttpOutcome>(Error(curl_easy_strerror(result)));
                if (handlers.on_transport_error)
                    handlers.on_transport_error({ failure_kind(result), curl_easy_strerror(result), error_buffer });
            }
            else {
                // The transfer may succeed without a finished head; on_response still gets its
                // chance, and may refuse.
                if (!transfer.head_done)
                    finish_head(transfer);
                outcome = transfer.failure ? Result<HttpOutcome>(*transfer.failure) : HttpOutcome::Completed;
            }
            break;
        }
        if (cancel.is_cancelled()) {
            outcome = HttpOutcome::Cancelled;
            break;
        }
        auto const now = Clock::now();
        // Counted from the start of the call, so connecting, sending the body and redirects all
        // use up the same allowance: with 30 s, hops taking 20 s leave 10 s for the final head.
        if (!transfer.head_done && now - started > request.headers_timeout) {
            outcome = Result<HttpOutcome>(Error::format("no response within {}s from {}",
                whole_seconds(request.headers_timeout), request.url).with_kind(TransferTimeout::NoResponse));
            break;
        }
        // With a limit of 30 s and the last chunk at 12 s, the first pass later than 42 s ends the
        // transfer.
        if (transfer.head_done && request.silence_limit && now - transfer.last_data > *request.silence_limit) {
            outcome = Result<HttpOutcome>(
                Error::format("transfer stalled: no data for {}s", whole_seconds(*request.silence_limit))
                    .with_kind(TransferTimeout::Stalled));
            break;
        }
        // Runs once a pass after the head, more often than the step length while data flows.
        if (transfer.head_done && !transfer.failure && handlers.on_tick)
            handlers.on_tick(now);
        // Returns early on socket activity, and still waits when there is no socket to watch yet.
        curl_multi_poll(multi.get(), nullptr, 0, kStepMilliseconds, nullptr);
    }
    // Each way out of the loop passes here. Removing the handle stops a transfer still under way,
    // before the header list, form and Transfer it points to are destroyed, and lets the next call
    // add it again.
    curl_multi_remove_handle(multi.get(), easy.get());
    // The handle must not point at this call's buffers once it returns.
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, nullptr);
    if (mime)
        curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, nullptr);
    // Each break above sets an outcome first, so there is one to take.
    return std::move(*outcome);
}

// Gives 404 as "404 Not Found", and a code not in the table, such as 299, as "299 <unknown status
// code>".
std::string status_with_reason(long status)
{
    static constexpr std::pair<long, char const*> kReasons[] = {
        { 100, "Continue" }, { 101, "Switching Protocols" }, { 200, "OK" }, { 201, "Created" }, { 202, "Accepted" },
        { 203, "Non Authoritative Information" }, { 204, "No Content" }, { 205, "Reset Content" },
        { 206, "Partial Content" }, { 300, "Multiple Choices" }, { 301, "Moved Permanently" }, { 302, "Found" },
        { 303, "See Other" }, { 304, "Not Modified" }, { 305, "Use Proxy" }, { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" }, { 400, "Bad Request" }, { 401, "Unauthorized" }, { 402, "Payment Required" },
        { 403, "Forbidden" }, { 404, "Not Found" }, { 405, "Method Not Allowed" }, { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" }, { 408, "Request Timeout" }, { 409, "Conflict" }, { 410, "Gone" },
        { 411, "Length Required" }, { 412, "Precondition Failed" }, { 413, "Payload Too Large" },
        { 414, "URI Too Long" }, { 415, "Unsupported Media Type" }, { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" }, { 418, "I'm a teapot" }, { 421, "Misdirected Request" },
        { 422, "Unprocessable Entity" }, { 423, "Locked" }, { 424, "Failed Dependency" }, { 426, "Upgrade Required" },
        { 428, "Precondition Required" }, { 429, "Too Many Requests" }, { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" }, { 500, "Internal Server Error" }, { 501, "Not Implemented" },
        { 502, "Bad Gateway" }, { 503, "Service Unavailable" }, { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" }, { 506, "Variant Also Negotiates" }, { 507, "Insufficient Storage" },
        { 508, "Loop Detected" }, { 510, "Not Extended" }, { 511, "Network Authentication Required" },
    };
    for (auto const& [code, reason] : kReasons)
        if (code == status)
            return fmt::format("{} {}", status, reason);
    return fmt::format("{} <unknown status code>", status);
}

}
