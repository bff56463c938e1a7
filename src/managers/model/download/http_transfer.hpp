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

namespace korvid::managers::model::download {

struct HttpResponseHead {
    long status { 0 };
    // The final response's headers, names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    // A header of any response on the way (a redirect may carry what the final one does not).
    std::vector<std::pair<std::string, std::string>> chain_headers;
    std::optional<std::uint64_t> content_length; // the body's exact length, when known
    std::string redirect_url; // where a redirect that was not followed points
    std::string effective_url; // the address that answered, after the redirects followed

    std::optional<std::string> header(std::string_view lower_name) const;
    std::optional<std::string> chain_header(std::string_view lower_name) const;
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
};

// A callback's verdict: go on, or end the transfer with this error text.
using HttpVerdict = Result<void>;

struct HttpHandlers {
    std::function<HttpVerdict(HttpResponseHead const&)> on_response;
    std::function<HttpVerdict(std::span<char const>)> on_chunk;
    // Called between steps (about every 50 ms) once the body has started.
    std::function<void(std::chrono::steady_clock::time_point)> on_tick;
};

enum class HttpOutcome { Completed, Cancelled };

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
