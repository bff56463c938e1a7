#pragma once

// The one place that talks to cloud language-model providers over HTTP: the two shared clients
// (local hosts without proxy, everything else with the environment's proxy), the header set of a
// provider, the chat-completions and messages requests with the reasoning switch and its retry,
// the model lists, the connection prewarm, and the readable error texts.
//
// The calls block the calling thread until the answer is read; callers run them on the blocking
// pool and bound them with a deadline or a cancel token. Keys are passed in by the caller, who
// reads them from the credential layer right before the call; they never reach a log line or an
// error text (response bodies and libcurl's texts are scrubbed of them).

#include "settings/app_settings.hpp"
#include "utils/cancel.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::http {
class HttpConnectionPool;
}

namespace korvid::llm_client {

inline constexpr char LOG_TARGET[] = "korvid_app_lib::llm_client";
inline constexpr char USER_AGENT[] = "Korvid/0.10.2";
inline constexpr char DEEPSEEK_API_HOST[] = "api.deepseek.com";
inline constexpr char GEMINI_API_HOST[] = "generativelanguage.googleapis.com";
inline constexpr std::uint32_t ANTHROPIC_MAX_TOKENS = 4096;
// Longest part of a provider's response body that goes into an error text or a log line.
inline constexpr std::size_t ERROR_BODY_LIMIT = 2000;

using settings::PostProcessApiFormat;
using settings::PostProcessProvider;

struct ClientTimings {
    std::chrono::milliseconds connect_timeout { 10'000 };
    std::chrono::seconds idle_pool_timeout { 90 };
    std::chrono::seconds keepalive_idle { 15 };
    std::chrono::milliseconds prewarm_timeout { 5'000 };
    std::chrono::milliseconds model_list_timeout { 15'000 };
};
// The process-wide timings; tests shorten them.
ClientTimings& timings();

// One shared HTTP client: its connection pool and whether it bypasses every proxy.
struct HttpClient {
    std::shared_ptr<http::HttpConnectionPool> pool;
    bool local { false };
};

// An error of the HTTP client, as `error_chain_text` describes it.
struct ClientError {
    std::vector<std::string> kinds;  // "builder", "connect", "request", "timeout", "body", "decode", ...
    std::optional<std::string> url;  // the request's address as sent (redacted when shown)
    std::vector<std::string> causes; // direct cause first
    std::string display;             // the error's own text
    long status { 0 };               // the response's status, when one came and then its body failed
};

// An answer (absent when the provider sent no usable text), or one error text.
using Completion = Result<std::optional<std::string>>;

// Bounds of one call; the module sets none of its own.
struct CallOptions {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    utils::CancelToken cancel;
};

// True for the reserved loopback name (and names below it) and loopback addresses.
bool is_local_host(std::string_view host);
// True for addresses of the local network (10/8, 172.16/12, 192.168/16, fc00::/7, fe80::/10,
// also written as IPv4-mapped IPv6) and for ".local" names; loopback hosts are not included.
bool is_private_network_host(std::string_view host);
// Whether a key may be sent to this URL: over https, or over plain http to this machine or to
// the local network (then directly, never through a proxy).
bool key_may_travel_to(std::string_view url);
// The host of a URL in lower case, brackets of an IPv6 literal removed; none when unparsable.
std::optional<std::string> url_host(std::string_view url);
std::optional<std::string> url_scheme(std::string_view url);
// Every trailing "/" removed.
std::string normalize_base_url(std::string_view base_url);

// Without user name, password, query and fragment; "<invalid URL>" for a text that is no URL.
std::string redact_url(std::string_view url);
// "{context} (kind: {kinds}){url part}{detail}", also logged at error level.
std::string error_chain_text(std::string_view context, ClientError const& error);
// The first `count` characters (Unicode scalar values) of a text: how error texts are cut.
std::string cut_to_characters(std::string_view text, std::size_t count);
// The key (of 8 characters or more) and bearer tokens replaced by "[REDACTED]", cut to
// ERROR_BODY_LIMIT characters.
std::string scrub_secret(std::string_view text, std::string_view key);

Result<std::shared_ptr<HttpClient>> build_client(std::string_view base_url);

struct HeaderSet {
    std::shared_ptr<HttpClient> client;
    std::vector<std::string> headers; // "Name: value", in sending order
};
Result<HeaderSet> build_headers(PostProcessProvider const& provider, std::string_view api_key);

Completion send_chat_completion(PostProcessProvider const& provider, std::string const& api_key,
    std::string const& model, std::string user_content, std::optional<std::string> system_prompt,
    std::optional<Json> response_schema, bool reasoning_off, CallOptions const& options = {});
Completion send_anthropic_messages(PostProcessProvider const& provider, std::string const& api_key,
    std::string const& model, std::string user_content, CallOptions const& options = {});
// The provider's own format.
Completion send_completion(PostProcessProvider const& provider, std::string const& api_key, std::string const& model,
    std::string prompt, bool reasoning_off, CallOptions const& options = {});

// The request bodies, compact JSON with the keys in their order.
std::string chat_request_body(std::string const& model, std::optional<std::string> const& system_prompt,
    std::string const& user_content, std::optional<Json> const& response_schema, std::optional<Json> const& reasoning);
std::string anthropic_request_body(std::string const& model, std::string const& user_content);

// Whether this base URL and model already refused the reasoning-off fields.
bool reasoning_rejected(std::string_view base_url, std::string_view model);

// Opens a connection to the provider while the user speaks (a GET of the base path).
void prewarm(std::string base_url);

Result<std::vector<std::string>> fetch_models(PostProcessProvider const& provider, std::string const& api_key);
std::vector<std::string> filter_gemini_models(std::vector<std::string> names);
// The names a model-list answer holds, in answer order.
std::vector<std::string> model_names(Json const& answer);

}
