#pragma once

// One whole HTTP exchange over the shared HTTP layer: the request is sent, the response body
// read into memory (up to a limit), and a transport failure comes back as a `ClientError` whose
// texts are already free of credentials and query strings.

#include "llm_client/llm_client.hpp"
#include "http/http_session.hpp"

#include <cstddef>
#include <string>

namespace korvid::llm_client {

inline constexpr std::size_t RESPONSE_BODY_LIMIT = 16 * 1024 * 1024;

struct HttpExchange {
    long status { 0 };
    std::string http_version;
    std::string url; // the address that answered, after redirects
    std::string body;
};

// `client` may be null (a connection of this request alone). `secret` is scrubbed from
// libcurl's texts. A deadline or cancellation ends the exchange as a time-out.
Result<HttpExchange, ClientError> http_exchange(HttpClient const* client,
    http::HttpRequest request, CallOptions const& options, std::string_view secret = {},
    std::size_t body_limit = RESPONSE_BODY_LIMIT);

// Every "http://" or "https://" address in a text redacted.
std::string redact_urls_in(std::string_view text);

// "404 Not Found".
std::string status_text(long status);

}
