#pragma once

// One HTTP request over libcurl, driven in small steps so that the caller's cancel token, the
// wait for the response headers and the silence between body chunks are all watched while it
// runs. TLS, redirects (HTTP and HTTPS only) and the proxy from the environment are libcurl's.

#include "utils/cancel.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::http {

struct HttpResponseHead {
    long status { 0 };
    // The final response's headers, names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length; // the body's exact length, when known
    std::string redirect_url; // where a redirect that was not followed points
    std::string effective_url; // the address that answered, after the redirects followed
    std::string http_version; // "HTTP/1.1", "HTTP/2"

    std::optional<std::string> header(std::string_view lower_name) const;
};

// A connection cache shared by every request that names it, so that a connection opened by one
// request (and kept alive by the server) serves the next one to the same host.
class HttpConnectionPool {
public:
    HttpConnectionPool();
    ~HttpConnectionPool();
    HttpConnectionPool(HttpConnectionPool const&) = delete;
    HttpConnectionPool& operator=(HttpConnectionPool const&) = delete;
    void* handle() const { return m_share; }

private:
    struct Locks;
    std::unique_ptr<Locks> m_locks;
    void* m_share { nullptr };
};

// One part of a multipart form body.
struct HttpFormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name; // set: a file part
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    bool head_only { false };
    bool follow_redirects { true };
    std::chrono::milliseconds connect_timeout { 15'000 };
    std::chrono::milliseconds headers_timeout { 60'000 };
    // Longest silence between body chunks; none to leave it to the caller's own watch.
    std::optional<std::chrono::milliseconds> silence_limit;
    // Empty: GET (HEAD with `head_only`); otherwise the method, e.g. "POST".
    std::string method;
    std::optional<std::string> body;
    std::vector<HttpFormPart> form; // not empty: a multipart form body (POST)
    std::shared_ptr<HttpConnectionPool> pool; // none: the connection ends with the request
    bool no_proxy { false }; // ignore the proxy settings of the environment
    std::optional<std::chrono::milliseconds> total_timeout; // bounds the whole exchange
    std::optional<std::chrono::seconds> keepalive_idle; // TCP keep-alive probes after this idleness
    std::optional<std::chrono::seconds> max_idle_connection; // pooled connections older than this close
    std::string user_agent { "korvid" };
};

// What went wrong below the HTTP level, for callers that sort failures by kind.
enum class HttpFailureKind { Connect, Timeout, Send, Redirect, Body, Url, Other };
struct HttpTransportError {
    HttpFailureKind kind { HttpFailureKind::Other };
    std::string summary; // libcurl's text for the code
    std::string detail;  // libcurl's detailed text, addresses as libcurl wrote them
};

// A callback's verdict: go on, or end the transfer with this error text.
using HttpVerdict = Result<void>;

struct HttpHandlers {
    std::function<HttpVerdict(HttpResponseHead const&)> on_response;
    std::function<HttpVerdict(std::span<char const>)> on_chunk;
    // Called between steps (about every 50 ms) once the body has started.
    std::function<void(std::chrono::steady_clock::time_point)> on_tick;
    // Called once when libcurl ends the transfer with an error of its own.
    std::function<void(HttpTransportError const&)> on_transport_error;
};

enum class HttpOutcome { Completed, Cancelled };
// The kinds of `http_perform`'s own time-outs: no response head in time, or a body that stopped.
enum class TransferTimeout { NoResponse, Stalled };

// Requests made through one session share its connections: a worker that fetches range after
// range from one server keeps its connection open between them. One thread at a time.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(HttpSession const&) = delete;
    HttpSession& operator=(HttpSession const&) = delete;

    // Errors: "no response within {}s from {}", "transfer stalled: no data for {}s", a
    // callback's own text, or libcurl's text.
    Result<HttpOutcome> perform(HttpRequest const&, HttpHandlers const&, utils::CancelToken const&);

private:
    struct Handles;
    std::unique_ptr<Handles> m_handles;
};

// One request on a connection of its own.
Result<HttpOutcome> http_perform(HttpRequest const&, HttpHandlers const&, utils::CancelToken const&);

// "404 Not Found"; "<unknown status code>" after the number when no standard phrase exists.
std::string status_with_reason(long status);

}
