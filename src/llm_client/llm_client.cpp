/*
 * Sends prompts to a language-model provider over HTTP and turns the answer, or whatever went
 * wrong, into a single text. A send function builds the address, gets the shared client and the
 * headers from build_headers, serializes a JSON body, passes these to http_exchange and gives a
 * 2xx body to the reader for that answer format. build_headers is also the gate for the key: it
 * fails before anything is sent when the address may not receive one. The client slots and the set
 * of endpoint and model pairs that refused the reasoning fields live for the whole process, each
 * behind its own lock. Response bodies quoted in errors or logs go through scrub_secret first, and
 * addresses through redact_url.
 */
#include "llm_client/llm_client.hpp"

#include "llm_client/http_exchange.hpp"
#include "utils/guarded.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

#include <curl/curl.h>
#include <cstring>
#include <arpa/inet.h>
#include <re2/re2.h>

#include <mutex>
#include <set>

namespace korvid::llm_client {


namespace {

constexpr char kLoopbackName[] = "localhost";

// Lets unique_ptr release the handle, so the early returns after parsing need no cleanup of their
// own.
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Null means that no handle could be allocated or that the text did not parse; callers treat both
// alike. With flags of 0 libcurl guesses nothing, so "example.com/v1" without a scheme is refused.
UrlHandle parse_url(std::string_view text)
{
    UrlHandle url(curl_url());
    if (!url)
        return nullptr;
    // libcurl reads up to a terminating zero, which a string_view does not promise.
    std::string const copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return url;
}

// libcurl allocates the part for the caller, so it is copied and then released with curl_free. A
// part the URL lacks is reported as an error code and becomes nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// One client per route, so that calls share its connection pool. The lock covers both pointers;
// each stays null until build_client fills it and is not reset afterwards.
struct ClientSlots {
    std::mutex lock;
    std::shared_ptr<HttpClient> local;
    std::shared_ptr<HttpClient> remote;
};

ClientSlots& client_slots()
{
    static ClientSlots slots;
    return slots;
}

// Entries have the form "base|model", the base without trailing slashes. They are kept in memory
// only, so after a restart the reasoning fields are tried again.
utils::Guarded<std::set<std::string, std::less<>>>& rejection_set()
{
    static utils::Guarded<std::set<std::string, std::less<>>> set;
    return set;
}

// A header value must not carry control characters other than the tab.
bool valid_header_value(std::string_view value)
{
    // The bytes must be unsigned: as negative chars, the bytes of a UTF-8 sequence would count as
    // <= 8 and be refused. Carriage return (13) and line feed (10) are refused because they would
    // end the header line early.
    for (unsigned char c : value)
        if ((c <= 8) || (c >= 10 && c <= 31) || c == 127)
            return false;
    return true;
}

// A key may travel only encrypted, or to a server on this machine or the local network.
Result<void> check_key_transport(std::string_view url, std::string_view key)
{
    if (key.empty() || key_may_travel_to(url))
        return {};
    return Error::format("Refusing to send the API key to {}: keys are sent only over https or to a local server",
        redact_url(url));
}

std::string status_line_text(HttpExchange const& exchange)
{
    return fmt::format("{} over {} from {}", status_text(exchange.status), exchange.http_version,
        redact_url(exchange.url));
}

bool success(long status) { return status >= 200 && status <= 299; }

// One text for each malformed answer: "Failed to parse API response (kind: decode): error decoding
// response body". error_chain_text also logs it, so call this only when the failure is really
// returned.
std::string decode_error_text()
{
    return error_chain_text("Failed to parse API response", ClientError { { "decode" }, std::nullopt, {},
        "error decoding response body" });
}

// Reads an optional text member: absent or null is none; another type fails.
Result<std::optional<std::string>> optional_text(Json const& object, char const* key)
{
    auto const found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return Error("wrong type");
    return std::optional<std::string>(found->get<std::string>());
}

// Checks each choice but uses only the first, so a malformed later entry still fails the whole
// answer.
Completion read_chat_answer(std::string const& body)
{
    auto parsed = json::parse(body);
    if (parsed.is_error() || !parsed->is_object())
        return Error(decode_error_text());
    auto const choices = parsed->find("choices");
    if (choices == parsed->end() || !choices->is_array())
        return Error(decode_error_text());
    std::optional<std::string> first_content;
    std::optional<std::string> first_reason;
    bool first = true;
    for (auto const& choice : *choices) {
        if (!choice.is_object())
            return Error(decode_error_text());
        auto const message = choice.find("message");
        if (message == choice.end() || !message->is_object())
            return Error(decode_error_text());
        auto content = optional_text(*message, "content");
        auto reason = optional_text(choice, "finish_reason");
        if (content.is_error() || reason.is_error())
            return Error(decode_error_text());
        if (first) {
            first_content = *content;
            first_reason = *reason;
            first = false;
        }
    }
    // An empty choices array means no answer rather than an error.
    if (first)
        return std::optional<std::string> {};
    // A text cut off at the limit is reported as an error, so the caller does not take half an
    // answer for a whole one.
    if (first_reason == "length")
        return Error("Response was truncated at the provider's output token limit");
    return first_content;
}

// Joins the "text" blocks in order with no separator, so "Hel" and "lo" give "Hello". Blocks of
// another type are skipped, but a block without a type fails the answer.
Completion read_anthropic_answer(std::string const& body)
{
    auto parsed = json::parse(body);
    if (parsed.is_error() || !parsed->is_object())
        return Error(decode_error_text());
    auto const content = parsed->find("content");
    if (content == parsed->end() || !content->is_array())
        return Error(decode_error_text());
    auto stop = optional_text(*parsed, "stop_reason");
    if (stop.is_error())
        return Error(decode_error_text());
    std::string joined;
    for (auto const& block : *content) {
        if (!block.is_object())
            return Error(decode_error_text());
        auto const type = block.find("type");
        if (type == block.end() || !type->is_string())
            return Error(decode_error_text());
        if (*type != "text")
            continue;
        auto const text = block.find("text");
        if (text == block.end() || !text->is_string())
            return Error(decode_error_text());
        joined += text->get<std::string>();
    }
    // An absent stop_reason leaves an empty optional, which equals no string and so passes this
    // test.
    if (*stop == "max_tokens")
        return Error::format("Response was truncated at the {} token limit", ANTHROPIC_MAX_TOKENS);
    // No text block, or only empty ones, counts as no answer. The chat reader differs here: it
    // returns an empty content string as it is.
    if (joined.empty())
        return std::optional<std::string> {};
    return std::optional<std::string>(std::move(joined));
}

http::HttpRequest post_request(std::string const& url, HeaderSet const& headers, std::string body, bool keyed)
{
    http::HttpRequest request;
    request.url = url;
    request.method = "POST";
    // Copied, not moved, because a retry builds a second request from the same header set.
    request.headers = headers.headers;
    request.body = std::move(body);
    // A key header must not follow a redirect to another host.
    request.follow_redirects = !keyed;
    return request;
}

std::string failure_text(HttpExchange const& exchange, std::string_view key)
{
    return fmt::format("API request failed with status {}: {}", status_text(exchange.status),
        scrub_secret(exchange.body, key));
}

// Chooses the fields that ask for little or no reasoning, in the form picked by the host and then
// by the provider id. None are returned for a pair that already refused them. The last form is
// used for every provider not matched above, and an endpoint may reject it; send_chat_completion
// copes with that by retrying.
std::optional<Json> reasoning_field(PostProcessProvider const& provider, std::string const& entry)
{
    bool const known = rejection_set().with_locked([&](auto& set) { return set.contains(entry); });
    if (known)
        return std::nullopt;
    auto const base = utils::ascii_lower(provider.base_url);
    if (base.find(DEEPSEEK_API_HOST) != std::string::npos)
        return Json { { "thinking", Json { { "type", "disabled" } } } };
    if (base.find(GEMINI_API_HOST) != std::string::npos)
        return Json { { "reasoning_effort", "minimal" } };
    if (provider.id == "openrouter")
        return Json { { "reasoning", Json { { "effort", "none" }, { "exclude", true } } } };
    return Json { { "reasoning_effort", "none" } };
}

}

// The reference is handed out without a lock, so a change must not run alongside calls that read
// the values.
ClientTimings& timings()
{
    static ClientTimings values;
    return values;
}

std::optional<std::string> url_host(std::string_view text)
{
    auto url = parse_url(text);
    if (!url)
        return std::nullopt;
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return std::nullopt;
    auto lowered = utils::ascii_lower(*host);
    // For "[::1]" first is 1 and last is 3, so substr(1, 3) gives "::1". A host without brackets
    // keeps its full length.
    auto const first = lowered.find_first_not_of('[');
    auto const last = lowered.find_last_not_of(']');
    if (first == std::string::npos)
        return std::string {};
    return lowered.substr(first, last - first + 1);
}

std::optional<std::string> url_scheme(std::string_view text)
{
    auto url = parse_url(text);
    if (!url)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme)
        return std::nullopt;
    return utils::ascii_lower(*scheme);
}

namespace {

// Lower case, without the brackets of an IPv6 literal.
std::string bare_host(std::string_view raw)
{
    auto host = utils::ascii_lower(raw);
    while (!host.empty() && host.front() == '[')
        host.erase(host.begin());
    while (!host.empty() && host.back() == ']')
        host.pop_back();
    return host;
}

}

// Judges the spelling alone and looks up no name: another name that happens to resolve to a
// loopback address is not local here.
bool is_local_host(std::string_view raw)
{
    auto const host = bare_host(raw);
    if (host == kLoopbackName || host.ends_with(std::string(".") + kLoopbackName))
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool is_private_network_host(std::string_view raw)
{
    auto host = bare_host(raw);
    // A fully qualified name may end in a dot; "printer.local." is tested as "printer.local".
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    auto const private_v4 = [](std::uint32_t a) {
        return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
    };
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return private_v4(ntohl(v4.s_addr));
    in6_addr v6 {};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::uint32_t mapped = 0;
            std::memcpy(&mapped, &v6.s6_addr[12], 4);
            return private_v4(ntohl(mapped));
        }
        // The mask drops the lowest bit of the first byte, so fc and fd both match, which is all
        // of fc00::/7.
        return (v6.s6_addr[0] & 0xfe) == 0xfc || IN6_IS_ADDR_LINKLOCAL(&v6);
    }
    // A name that resolves through multicast DNS on the local link only.
    return host.size() > 6 && host.ends_with(".local");
}

// A URL that does not parse yields empty optionals, which equal neither scheme, so the answer is
// no.
bool key_may_travel_to(std::string_view url)
{
    auto const scheme = url_scheme(url);
    if (scheme == "https")
        return true;
    auto const host = url_host(url);
    return scheme == "http" && host && (is_local_host(*host) || is_private_network_host(*host));
}

std::string normalize_base_url(std::string_view base_url)
{
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    return std::string(base_url);
}

std::string redact_url(std::string_view text)
{
    auto url = parse_url(text);
    if (!url)
        return "<invalid URL>";
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto out = url_part(url.get(), CURLUPART_URL);
    return out ? *out : "<invalid URL>";
}

// The detail depends on what the error holds. Causes come first, as in "(kind: connect): caused
// by: a -> b", at most 16 of them. A decode error leaves its causes out. The display text is used
// only when no address is shown, so an error with an address and no causes ends after the address.
std::string error_chain_text(std::string_view context, ClientError const& error)
{
    std::string kinds;
    for (auto const& kind : error.kinds)
        kinds += (kinds.empty() ? "" : ", ") + kind;
    if (kinds.empty())
        kinds = "unknown";
    std::string url_part_text = error.url ? ", url: " + redact_url(*error.url) : std::string {};
    std::string detail;
    bool const decode = std::find(error.kinds.begin(), error.kinds.end(), "decode") != error.kinds.end();
    if (!decode && !error.causes.empty()) {
        detail = ": caused by: ";
        for (std::size_t i = 0; i < error.causes.size() && i < 16; ++i)
            detail += (i ? " -> " : "") + error.causes[i];
    } else if (!error.url) {
        detail = ": " + error.display;
    }
    auto text = fmt::format("{} (kind: {}{}){}", context, kinds, url_part_text, detail);
    log::error(LOG_TARGET, "{}", text);
    return text;
}

std::string scrub_secret(std::string_view text, std::string_view key)
{
    std::string out(text);
    // A text too short to be a key would garble ordinary words.
    if (key.size() >= 8) {
        // The search goes on behind the inserted marker. Starting again at the same place would
        // never end for a key that is itself part of the marker.
        std::size_t at = 0;
        while ((at = out.find(key, at)) != std::string::npos) {
            out.replace(at, key.size(), log::kRedacted);
            at += std::char_traits<char>::length(log::kRedacted);
        }
    }
    // Also catches tokens other than the key passed in. Group 1 keeps the word and its spacing,
    // and the token ends at white space, a quote or a comma, so the JSON around it stays readable.
    static RE2 const bearer(R"((?i)(bearer\s+)[^\s"',]+)");
    RE2::GlobalReplace(&out, bearer, std::string(R"(\1)") + log::kRedacted);
    // The cut must come last: done first, it could leave the beginning of a key at the end of the
    // text, where the search for the whole key would miss it.
    return cut_to_characters(out, ERROR_BODY_LIMIT);
}

// Moves by whole decoded characters, so a UTF-8 sequence is not split. With a count of 2, "aéb" is
// cut after byte 3 and gives "aé".
std::string cut_to_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken)
        at += utils::decode_utf8(text, at).length;
    return std::string(text.substr(0, at));
}

Result<std::shared_ptr<HttpClient>> build_client(std::string_view base_url)
{
    auto const host = url_host(base_url);
    // This machine and the local network are reached directly: a key sent there in plain http
    // goes to that address alone, not through a proxy.
    bool const local = host && (is_local_host(*host) || is_private_network_host(*host));
    // Held until the slot is filled, so two first callers cannot each create a pool. A base URL
    // without a readable host uses the remote slot.
    auto& slots = client_slots();
    std::lock_guard lock(slots.lock);
    auto& slot = local ? slots.local : slots.remote;
    if (slot)
        return slot;
    auto client = std::make_shared<HttpClient>();
    client->pool = std::make_shared<http::HttpConnectionPool>();
    client->local = local;
    if (!client->pool->handle())
        return Error(error_chain_text("Failed to build HTTP client",
            ClientError { { "builder" }, std::nullopt, { "connection pool could not be created" }, "" }));
    // Stored only after the pool has proved usable; a failed attempt leaves the slot null and the
    // next call tries again.
    slot = client;
    return client;
}

Result<HeaderSet> build_headers(PostProcessProvider const& provider, std::string_view api_key)
{
    HeaderSet set;
    set.client = TRY(build_client(provider.base_url));
    set.headers = { "Content-Type: application/json", fmt::format("User-Agent: {}", USER_AGENT), "X-Title: Korvid" };
    // Without a key the set is complete here. No authentication header is added and the transport
    // check is not needed.
    if (api_key.empty())
        return set;
    if (provider.api_format == PostProcessApiFormat::Anthropic) {
        if (!valid_header_value(api_key))
            return Error("Invalid API key header value: failed to parse header value");
        set.headers.push_back(fmt::format("x-api-key: {}", api_key));
        set.headers.push_back("anthropic-version: 2023-06-01");
    } else {
        auto const value = fmt::format("Bearer {}", api_key);
        if (!valid_header_value(value))
            return Error("Invalid authorization header value: failed to parse header value");
        set.headers.push_back(fmt::format("Authorization: {}", value));
    }
    // Must pass before the set is returned, because the senders put these headers on the wire
    // without checking the address again.
    TRY(check_key_transport(provider.base_url, api_key));
    return set;
}

std::string chat_request_body(std::string const& model, std::optional<std::string> const& system_prompt,
    std::string const& user_content, std::optional<Json> const& response_schema, std::optional<Json> const& reasoning)
{
    Json body = Json::object();
    body["model"] = model;
    Json messages = Json::array();
    // Without a system prompt the message is left out, not sent empty.
    if (system_prompt)
        messages.push_back(Json { { "role", "system" }, { "content", *system_prompt } });
    messages.push_back(Json { { "role", "user" }, { "content", user_content } });
    body["messages"] = std::move(messages);
    body["stream"] = false;
    if (response_schema)
        body["response_format"] = Json { { "type", "json_schema" },
            { "json_schema", Json { { "name", "transcription_output" }, { "strict", true }, { "schema", *response_schema } } } };
    // Merged into the top level last, so a field here would replace one of the same name set
    // above.
    if (reasoning)
        for (auto const& [key, value] : reasoning->items())
            body[key] = value;
    return json::dump(body);
}

std::string anthropic_request_body(std::string const& model, std::string const& user_content)
{
    Json body = Json::object();
    body["model"] = model;
    // The same constant appears in the truncation error of read_anthropic_answer, so the text
    // names the limit that was really requested.
    body["max_tokens"] = ANTHROPIC_MAX_TOKENS;
    body["messages"] = Json::array({ Json { { "role", "user" }, { "content", user_content } } });
    return json::dump(body);
}

bool reasoning_rejected(std::string_view base_url, std::string_view model)
{
    // Must be spelled exactly as the entry in send_chat_completion, or the lookup misses.
    auto const entry = fmt::format("{}|{}", normalize_base_url(base_url), model);
    return rejection_set().with_locked([&](auto& set) { return set.contains(entry); });
}

// Sends one request, or two when the endpoint refuses the reasoning fields. Both share the same
// options, and as the deadline is a point in time, the retry has only the time that is left.
Completion send_chat_completion(PostProcessProvider const& provider, std::string const& api_key,
    std::string const& model, std::string user_content, std::optional<std::string> system_prompt,
    std::optional<Json> response_schema, bool reasoning_off, CallOptions const& options)
{
    auto const base = normalize_base_url(provider.base_url);
    auto const url = base + "/chat/completions";
    log::debug(LOG_TARGET, "Sending chat completion request to: {}", redact_url(url));
    auto const headers = TRY(build_headers(provider, api_key));

    auto const entry = fmt::format("{}|{}", base, model);
    std::optional<Json> reasoning = reasoning_off ? reasoning_field(provider, entry) : std::nullopt;
    bool const keyed = !api_key.empty();

    auto body = chat_request_body(model, system_prompt, user_content, response_schema, reasoning);
    auto first = http_exchange(headers.client.get(), post_request(url, headers, std::move(body), keyed), options, api_key);
    if (first.is_error())
        return Error(error_chain_text("HTTP request failed", first.error()));
    auto response = std::move(first).value();
    log::debug(LOG_TARGET, "Chat completion response received with status {}", status_line_text(response));

    // These statuses may also have another cause, so the request is repeated without the fields to
    // find out. If none were sent, a repeat would be identical and the failure is reported at
    // once.
    if ((response.status == 400 || response.status == 422) && reasoning) {
        log::info(LOG_TARGET,
            "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning fields",
            status_text(response.status), scrub_secret(response.body, api_key));
        auto retry_body = chat_request_body(model, system_prompt, user_content, response_schema, std::nullopt);
        auto retry = http_exchange(
            headers.client.get(), post_request(url, headers, std::move(retry_body), keyed), options, api_key);
        if (retry.is_error())
            return Error(error_chain_text("HTTP retry failed", retry.error()));
        // From here on the retry's answer counts: a failure reported below shows its status and
        // body, not those of the first attempt.
        response = std::move(retry).value();
        log::debug(LOG_TARGET, "Chat completion retry response received with status {}", status_line_text(response));
        if (success(response.status)) {
            log::info(LOG_TARGET, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                redact_url(base), model);
            // Recorded only after a 2xx, which shows that the fields were the obstacle. Later
            // calls for this pair then skip the wasted first request.
            rejection_set().with_locked([&](auto& set) { set.insert(entry); });
        }
    }
    if (!success(response.status))
        return Error(failure_text(response, api_key));
    return read_chat_answer(response.body);
}

// Makes a single attempt. Unlike the chat path it sends no reasoning fields, so there is nothing
// to drop and retry.
Completion send_anthropic_messages(PostProcessProvider const& provider, std::string const& api_key,
    std::string const& model, std::string user_content, CallOptions const& options)
{
    auto const url = normalize_base_url(provider.base_url) + "/messages";
    log::debug(LOG_TARGET, "Sending Anthropic Messages request to: {}", redact_url(url));
    auto const headers = TRY(build_headers(provider, api_key));
    auto exchange = http_exchange(headers.client.get(),
        post_request(url, headers, anthropic_request_body(model, user_content), !api_key.empty()), options, api_key);
    if (exchange.is_error())
        return Error(error_chain_text("HTTP request failed", exchange.error()));
    auto const& response = exchange.value();
    log::debug(LOG_TARGET, "Anthropic Messages response received with status {}", status_line_text(response));
    if (!success(response.status))
        return Error(failure_text(response, api_key));
    return read_anthropic_answer(response.body);
}

// reasoning_off has no effect for the Anthropic format. Callers that need a system prompt or a
// response schema must call send_chat_completion themselves.
Completion send_completion(PostProcessProvider const& provider, std::string const& api_key, std::string const& model,
    std::string prompt, bool reasoning_off, CallOptions const& options)
{
    if (provider.api_format == PostProcessApiFormat::Anthropic)
        return send_anthropic_messages(provider, api_key, model, std::move(prompt), options);
    return send_chat_completion(
        provider, api_key, model, std::move(prompt), std::nullopt, std::nullopt, reasoning_off, options);
}

}
