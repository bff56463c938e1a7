/*
 * Opens a connection to a model server ahead of the first real request by sending one throwaway
 * request to its base URL. The outcome reaches no caller: success and failure end in a debug line,
 * and a client that cannot be built ends the attempt silently.
 */
#include "llm_client/http_exchange.hpp"

#include "utils/logging.hpp"

namespace korvid::llm_client {

namespace {

// A duration with its unit, as "12.3ms".
std::string duration_text(std::chrono::steady_clock::duration elapsed)
{
    auto const ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    if (ns < 1e3)
        return fmt::format("{}ns", ns);
    // Each limit belongs to the next larger unit: 999,999 ns prints as 999.999µs, 1,000,000 ns as
    // 1.000ms.
    if (ns < 1e6)
        return fmt::format("{:.3f}µs", ns / 1e3);
    if (ns < 1e9)
        return fmt::format("{:.3f}ms", ns / 1e6);
    return fmt::format("{:.3f}s", ns / 1e9);
}

}

void prewarm(std::string base_url)
{
    auto client = build_client(base_url);
    if (client.is_error())
        return;
    http::HttpRequest request;
    request.url = normalize_base_url(base_url) + "/";
    request.total_timeout = timings().prewarm_timeout;
    auto const started = std::chrono::steady_clock::now();
    // The body is not wanted: a short limit ends the read once the head has arrived.
    auto exchange = http_exchange(client->get(), std::move(request), {}, {}, 64 * 1024);
    if (exchange.has_value()) {
        log::debug(LOG_TARGET, "LLM-Verbindung vorgewärmt in {}", duration_text(std::chrono::steady_clock::now() - started));
        return;
    }
    auto const& error = exchange.error();
    // An error whose single kind is "body" counts as success, because the connection stood by
    // then; a further kind beside it makes it a failure.
    bool const body_only = error.kinds == std::vector<std::string> { "body" };
    if (body_only) {
        log::debug(LOG_TARGET, "LLM-Verbindung vorgewärmt in {}", duration_text(std::chrono::steady_clock::now() - started));
        return;
    }
    log::debug(LOG_TARGET, "LLM-Vorwärmen fehlgeschlagen: {}", error.causes.empty() ? error.display : error.causes.back());
}

}
