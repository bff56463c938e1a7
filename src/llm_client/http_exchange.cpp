/*
 * Performs one HTTP request and returns either the complete response or an error described by
 * kinds, a display text and causes. The request first takes its pool, timeouts and deadline from
 * the client and the call options. Handlers then collect the head, the body and any transport
 * error in local variables while the transfer runs. Afterwards those variables decide which error
 * is built. Texts that come from the transport are cleaned of URLs and of the secret before they
 * enter the error.
 */
#include "llm_client/http_exchange.hpp"

#include "utils/utf8.hpp"

#include <algorithm>

namespace korvid::llm_client {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kNoOverallLimit { 24 * 3600 * 1000 };

std::vector<std::string> kinds_of(http::HttpFailureKind kind, bool head_received)
{
    using K = http::HttpFailureKind;
    switch (kind) {
    case K::Connect:
        return { "connect", "request" };
    case K::Timeout:
        return { "request", "timeout" };
    case K::Redirect:
        return { "redirect" };
    case K::Body:
        // A body failure counts as such only once a response head has arrived; before that it is a
        // failure of the request.
        return head_received ? std::vector<std::string> { "body" } : std::vector<std::string> { "request" };
    case K::Url:
        return { "builder" };
    case K::Send:
    case K::Other:
        break;
    }
    return { "request" };
}

std::string scrub(std::string_view text, std::string_view secret)
{
    auto out = redact_urls_in(text);
    // An empty secret is skipped, as there is nothing to search for.
    if (!secret.empty())
        out = scrub_secret(out, secret);
    return out;
}

}

std::string redact_urls_in(std::string_view text)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto const http = text.find("http://", at);
        auto const https = text.find("https://", at);
        // npos is the largest value, so the minimum picks the earlier match and is npos only when
        // neither scheme is found.
        auto const start = std::min(http, https);
        if (start == std::string_view::npos)
            break;
        auto end = start;
        while (end < text.size() && text[end] != ' ' && text[end] != '\'' && text[end] != '"' && text[end] != '\n'
            && text[end] != '\t' && text[end] != '>' && text[end] != ')')
            ++end;
        out.append(text.substr(at, start - at));
        out += redact_url(text.substr(start, end - start));
        at = end;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

std::string status_text(long status) { return http::status_with_reason(status); }

Result<HttpExchange, ClientError> http_exchange(HttpClient const* client, http::HttpRequest request,
    CallOptions const& options, std::string_view secret, std::size_t body_limit)
{
    if (client) {
        request.pool = client->pool;
        request.no_proxy = client->local;
    }
    request.user_agent = USER_AGENT;
    request.connect_timeout = timings().connect_timeout;
    request.keepalive_idle = timings().keepalive_idle;
    request.max_idle_connection = timings().idle_pool_timeout;
    request.headers_timeout = kNoOverallLimit;
    if (options.deadline) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - Clock::now());
        // Rounding up and the floor of 1 ms keep the limit positive: 0.4 ms left becomes 1 ms, and
        // so does a deadline already passed. A shorter total timeout in the request still wins.
        auto const bounded = std::max(left, std::chrono::milliseconds(1));
        request.total_timeout = request.total_timeout ? std::min(*request.total_timeout, bounded) : bounded;
    }

    HttpExchange exchange;
    std::optional<http::HttpTransportError> transport;
    bool head_received = false;
    bool too_long = false;
    http::HttpHandlers handlers;
    handlers.on_response = [&](http::HttpResponseHead const& head) -> http::HttpVerdict {
        head_received = true;
        exchange.status = head.status;
        exchange.http_version = head.http_version;
        exchange.url = head.effective_url.empty() ? request.url : head.effective_url;
        return {};
    };
    handlers.on_chunk = [&](std::span<char const> chunk) -> http::HttpVerdict {
        // Tested before appending, so the body never grows past the limit; with a limit of 100, 90
        // bytes plus 10 pass and 90 plus 11 stop the transfer.
        if (exchange.body.size() + chunk.size() > body_limit) {
            too_long = true;
            return Error("response body too long");
        }
        exchange.body.append(chunk.data(), chunk.size());
        return {};
    };
    handlers.on_transport_error = [&](http::HttpTransportError const& error) { transport = error; };

    auto const outcome = http::http_perform(request, handlers, options.cancel);
    auto const url = request.url;
    if (outcome.has_value() && *outcome == http::HttpOutcome::Completed)
        return exchange;

    ClientError error;
    error.url = url;
    // A transfer that broke off after the head still reports the status it received.
    if (head_received)
        error.status = exchange.status;
    if (outcome.has_value()) { // cancelled: the caller's deadline or token ended it
        error.kinds = { "request", "timeout" };
        error.display = "operation timed out";
        error.causes = { "operation timed out" };
    } else if (too_long) {
        error.kinds = { "body" };
        error.display = "response body too long";
        error.causes = { error.display };
    } else if (transport) {
        error.kinds = kinds_of(transport->kind, head_received);
        error.display = scrub(transport->summary, secret);
        auto const detail = scrub(transport->detail, secret);
        error.causes.push_back(error.display);
        // The detail is added only when it says more than the summary, which avoids listing the
        // same cause twice.
        if (!detail.empty() && detail != error.display)
            error.causes.push_back(detail);
    } else {
        error.kinds = { "request" };
        error.display = scrub(outcome.error().message(), secret);
        error.causes = { error.display };
    }
    return error;
}

}
