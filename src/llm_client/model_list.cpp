/*
 * Asks a provider which models it offers and reduces the answer to a list of names.
 * fetch_post_process_models finds the provider and its stored key in the settings and passes them
 * to fetch_models, which sends the request with the headers of build_headers and parses the body.
 * model_names then collects the names, and for the Gemini host filter_gemini_models narrows them
 * down.
 */
#include "llm_client/http_exchange.hpp"
#include "llm_client/model_list.hpp"

#include "settings/settings_store.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <algorithm>

namespace korvid::llm_client {

namespace {

// Matched as lower-case substrings anywhere in a name, so a short word such as "live" also drops
// names that merely contain those letters.
constexpr std::string_view kGeminiExclusions[] = { "embedding", "imagen", "image", "veo", "tts", "live", "audio", "aqa",
    "learnlm", "transcribe", "robotics", "computer-use" };

}

// Accepts a bare array of strings or an object with a "data" array. Entries of another shape are
// skipped, and an unknown layout gives an empty list, not an error.
std::vector<std::string> model_names(Json const& answer)
{
    std::vector<std::string> names;
    if (answer.is_array()) {
        for (auto const& element : answer)
            if (element.is_string())
                names.push_back(element.get<std::string>());
        return names;
    }
    if (!answer.is_object())
        return names;
    auto const data = answer.find("data");
    if (data == answer.end() || !data->is_array())
        return names;
    for (auto const& element : *data) {
        if (!element.is_object())
            continue;
        // The id wins over the name, and the continue below keeps an entry with both from being
        // listed twice.
        auto const id = element.find("id");
        if (id != element.end() && id->is_string()) {
            names.push_back(id->get<std::string>());
            continue;
        }
        auto const name = element.find("name");
        if (name != element.end() && name->is_string())
            names.push_back(name->get<std::string>());
    }
    return names;
}

std::vector<std::string> filter_gemini_models(std::vector<std::string> names)
{
    std::vector<std::string> kept;
    for (auto& name : names) {
        std::string_view stripped = name;
        // The prefix is 7 characters long: "models/gemini-pro" becomes "gemini-pro", and that
        // shorter form is what is returned.
        while (stripped.starts_with("models/"))
            stripped.remove_prefix(7);
        if (stripped.find("gemini") == std::string_view::npos)
            continue;
        bool excluded = false;
        for (auto const word : kGeminiExclusions)
            excluded = excluded || stripped.find(word) != std::string_view::npos;
        if (!excluded)
            kept.emplace_back(stripped);
    }
    // unique removes only neighbouring duplicates, so the names have to be sorted first.
    std::stable_sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

Result<std::vector<std::string>> fetch_models(PostProcessProvider const& provider, std::string const& api_key)
{
    auto const base = normalize_base_url(provider.base_url);
    auto const url = base + "/models";
    log::debug(LOG_TARGET, "Fetching models from: {}", redact_url(url));
    auto headers = TRY(build_headers(provider, api_key));

    http::HttpRequest request;
    request.url = url;
    request.headers = headers.headers;
    // This call passes empty CallOptions, so the time limit has to come from the request itself.
    request.total_timeout = timings().model_list_timeout;
    // Redirects are followed only without a key, as otherwise the key header could reach another
    // host.
    request.follow_redirects = api_key.empty();
    auto exchange = http_exchange(headers.client.get(), std::move(request), {}, api_key);
    if (exchange.is_error())
        return Error(error_chain_text("Failed to fetch models", exchange.error()));
    auto const& response = exchange.value();
    log::debug(LOG_TARGET, "Model list response received with status {} over {} from {}", status_text(response.status),
        response.http_version, redact_url(response.url));
    if (response.status < 200 || response.status > 299)
        return Error::format("Model list request failed ({}): {}", status_text(response.status),
            scrub_secret(response.body, api_key));
    auto parsed = json::parse(response.body);
    if (parsed.is_error())
        return Error(error_chain_text("Failed to parse model list response",
            ClientError { { "decode" }, std::nullopt, {}, parsed.error().message() }));
    auto names = model_names(*parsed);
    if (base.find(GEMINI_API_HOST) != std::string::npos)
        names = filter_gemini_models(std::move(names));
    return names;
}

Result<std::vector<std::string>> fetch_post_process_models(settings::SettingsStore& store, std::string const& provider_id)
{
    auto const current = settings::get_settings(store);
    auto const found = std::find_if(current.post_process_providers.begin(), current.post_process_providers.end(),
        [&](auto const& provider) { return provider.id == provider_id; });
    if (found == current.post_process_providers.end())
        return Error::format("Provider '{}' not found", provider_id);
    if (found->id == "apple_intelligence")
        return Error("Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later.");
    auto stored = settings::post_process_api_key(store, provider_id);
    // A failed read and an absent key both end up as an empty string, which the next check
    // handles.
    std::string key = stored.has_value() && *stored ? **stored : std::string {};
    // A key of white space alone counts as missing. Only the "custom" provider may go on without
    // one, since its server may not ask for a key.
    if (utils::trim_unicode_white_space(key).empty() && found->id != "custom")
        return Error::format("API key is required for {}. Please add an API key to list available models.", found->label);
    return fetch_models(*found, key);
}

}
