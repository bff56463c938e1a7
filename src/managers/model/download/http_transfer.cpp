/*
 * Runs one HTTP or HTTPS request at a time through libcurl's multi interface and passes the head,
 * the body chunks and regular ticks to the caller's handlers. perform drives the loop on the
 * calling thread; on_header gathers header lines, finish_head decides whether they belong to the
 * final response, and on_body forwards the data. The callbacks share a Transfer with perform: a
 * handler's error is stored there, the callback returns 0 to make curl stop, and perform returns
 * the stored error. A session keeps its connections between requests.
 */
#include "managers/model/download/http_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace korvid::managers::model::download {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait in one turn of the loop, and so roughly how late a cancellation or time-out is
// noticed.
constexpr int kStepMilliseconds = 50;
// A long because curl_easy_setopt is variadic and reads this option as one; an int would not be
// converted.
constexpr long kReceiveBufferBytes = 512 * 1024;

// Sessions may be created on several threads, and call_once lets just one of them initialise curl
// while the others wait for it.
void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // Taking the character as unsigned matters: tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// State of one request, living on the stack of perform. curl holds a raw pointer to it, so the
// transfer must be detached before it goes away.
struct Transfer {
    Transfer(HttpRequest const& request, HttpHandlers const& handlers) : request(request), handlers(handlers) {}
    HttpRequest const& request;
    HttpHandlers const& handlers;
    CURL* easy { nullptr };
    HttpResponseHead head;
    // Headers of the response being read now; they move to head once that response proves final,
    // while head.chain_headers gathers those of the whole redirect chain.
    std::vector<std::pair<std::string, std::string>> current;
    bool head_done { false };
    std::optional<Error> failure; // a callback's verdict
    Clock::time_point last_data;
};

// Interim 1xx answers are not final, nor is a redirect that curl is about to follow. A 3xx without
// Location, such as 304, has nowhere to go and counts as final. The name test relies on on_header
// storing names in lower case.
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
    curl_off_t length = -1;
    // curl reports -1 when the length is unknown, and content_length is then left unset, which
    // differs from a real length of 0.
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        transfer.head.content_length = static_cast<std::uint64_t>(length);
    char* redirect = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        transfer.head.redirect_url = redirect;
    char* effective = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        transfer.head.effective_url = effective;
    // From here perform applies the silence limit instead of the headers time-out. last_data
    // starts now, so the silence is measured from the head even if no body byte follows.
    transfer.head_done = true;
    transfer.last_data = Clock::now();
    if (transfer.handlers.on_response) {
        auto verdict = transfer.handlers.on_response(transfer.head);
        if (verdict.is_error())
            transfer.failure = std::move(verdict).error();
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    auto const content = trim(line);
    // A blank line ends a header block. curl takes a returned count that differs from the one it
    // passed as a failure, so 0 stops the transfer.
    if (content.empty()) {
        finish_head(transfer);
        return transfer.failure ? 0 : size * count;
    }
    // A status line opens a new block, so headers left from an earlier response are dropped.
    if (content.starts_with("HTTP/")) {
        transfer.current.clear();
        return size * count;
    }
    auto const colon = content.find(':');
    if (colon != std::string_view::npos) {
        // Splits at the first colon only, so "Host: a:80" becomes "host" and "a:80".
        std::pair entry { lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))) };
        // Copied here before the next line moves the entry away.
        transfer.head.chain_headers.push_back(entry);
        transfer.current.push_back(std::move(entry));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const bytes = size * count;
    // The handler should see the head before the first chunk, so it is completed here if no blank
    // line has done so; a refusal is caught by the next check.
    if (!transfer.head_done)
        finish_head(transfer);
    if (transfer.failure)
        return 0;
    transfer.last_data = Clock::now();
    if (transfer.handlers.on_chunk) {
        // The span points into curl's own buffer and is valid only during this call, so a handler
        // has to copy what it wants to keep.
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

// Rounds down, for messages only: 1500 ms reads as 1 s, and the time-outs themselves compare in
// full precision.
long whole_seconds(std::chrono::milliseconds duration)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}

// Searches the final response only and returns the first match. Stored names are lower case, so a
// name passed with capitals finds nothing.
std::optional<std::string> HttpResponseHead::header(std::string_view lower_name) const
{
    for (auto const& [name, value] : headers)
        if (name == lower_name)
            return value;
    return std::nullopt;
}

// Searches the responses in order of arrival, so a header set by a redirect is found even when the
// final response lacks it, and the earliest one wins.
std::optional<std::string> HttpResponseHead::chain_header(std::string_view lower_name) const
{
    for (auto const& [name, value] : chain_headers)
        if (name == lower_name)
            return value;
    return std::nullopt;
}

struct HttpSession::Handles {
    // The multi handle holds the connection pool; the easy handle is reset for each request.
    std::unique_ptr<CURLM, MultiFree> multi;
    // Declared after multi and therefore destroyed before it.
    std::unique_ptr<CURL, EasyFree> easy;
};

HttpSession::HttpSession() : m_handles(std::make_unique<Handles>())
{
    // Has to precede the two init calls, which expect curl to be initialised. Either may return
    // null, which perform checks.
    global_init_once();
    m_handles->multi.reset(curl_multi_init());
    m_handles->easy.reset(curl_easy_init());
}

// Defined after Handles because deleting it through the unique_ptr needs the complete type.
HttpSession::~HttpSession() = default;

// The session ends with the call, so its connection is not reused; repeated requests to one host
// gain from keeping an HttpSession.
Result<HttpOutcome> http_perform(HttpRequest const& request, HttpHandlers const& handlers,
    utils::CancelToken const& cancel)
{
    HttpSession session;
    return session.perform(request, handlers, cancel);
}

Result<HttpOutcome> HttpSession::perform(HttpRequest const& request, HttpHandlers const& handlers,
    utils::CancelToken const& cancel)
{
    if (cancel.is_cancelled())
        return HttpOutcome::Cancelled;
    auto& easy = m_handles->easy;
    auto& multi = m_handles->multi;
    if (!easy || !multi)
        return Error("failed to set up the HTTP client");
    // Clears the options of the previous request but leaves open connections alone.
    curl_easy_reset(easy.get());

    Transfer transfer { request, handlers };
    transfer.easy = easy.get();

    std::unique_ptr<curl_slist, SlistFree> header_list;
    // Append returns the head of the list, usually the same pointer. Releasing first keeps reset
    // from freeing the list it is about to own.
    for (auto const& header : request.headers)
        header_list.reset(curl_slist_append(header_list.release(), header.c_str()));

    curl_easy_setopt(easy.get(), CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Limits redirects as well, so a server cannot send the client on to a file: address or
    // another scheme.
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, request.head_only ? 1L : 0L);
    // curl does not copy this list, so header_list has to live until the transfer is over.
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, "korvid");
    curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // Keeps curl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
    curl_multi_add_handle(multi.get(), easy.get());

    auto const started = Clock::now();
    // Each break below sets this first, so the dereference at the end has a value.
    std::optional<Result<HttpOutcome>> outcome;
    for (;;) {
        int running = 0;
        auto const code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK) {
            outcome = Result<HttpOutcome>(Error(curl_multi_strerror(code)));
            break;
        }
        // Tested before cancellation, so a transfer that has just finished reports its real
        // result.
        if (running == 0) {
            int queued = 0;
            CURLcode result = CURLE_OK;
            while (auto* message = curl_multi_info_read(multi.get(), &queued))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            // The handler's error comes first because curl itself knows only that a callback
            // stopped the transfer.
            if (transfer.failure)
                outcome = Result<HttpOutcome>(*transfer.failure);
            else if (result != CURLE_OK)
                outcome = Result<HttpOutcome>(Error(curl_easy_strerror(result)));
            else {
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
        // Counted from the start of the request, so connecting and following redirects use up the
        // same allowance.
        if (!transfer.head_done && now - started > request.headers_timeout) {
            outcome = Result<HttpOutcome>(Error::format("no response within {}s from {}",
                whole_seconds(request.headers_timeout), request.url));
            break;
        }
        if (transfer.head_done && request.silence_limit && now - transfer.last_data > *request.silence_limit) {
            outcome = Result<HttpOutcome>(
                Error::format("transfer stalled: no data for {}s", whole_seconds(*request.silence_limit)));
            break;
        }
        // Runs on every turn of the loop, which may be more often than the step when data arrives,
        // so handlers have to limit their own rate.
        if (transfer.head_done && !transfer.failure && handlers.on_tick)
            handlers.on_tick(now);
        // Returns early on socket activity; without this wait the loop would spin.
        curl_multi_poll(multi.get(), nullptr, 0, kStepMilliseconds, nullptr);
    }
    // Reached from every exit of the loop. It stops a transfer still under way, so no callback
    // sees the local Transfer afterwards, and lets the next perform add the handle again.
    curl_multi_remove_handle(multi.get(), easy.get());
    return std::move(*outcome);
}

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
    // 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
    // code>".
    for (auto const& [code, reason] : kReasons)
        if (code == status)
            return fmt::format("{} {}", status, reason);
    return fmt::format("{} <unknown status code>", status);
}

}
