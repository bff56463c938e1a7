/*
 * Posts one recording to a transcription endpoint and returns the trimmed text. transcribe does
 * the work in order: it settles address, model and key, refuses an address the key may not travel
 * to, encodes the samples with wav_bytes, adds the optional language and prompt fields, and sends
 * the form under a time limit derived from the audio's length. Failures are sorted into time-out,
 * unreachable service, error status and unexpected answer, each with its own text. Nothing is kept
 * between calls; settings and key are read anew for each.
 */
#include "korvid/cloud_asr/cloud_asr.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "korvid/text/dictionary.hpp"
#include "llm_client/http_exchange.hpp"
#include "settings/settings_store.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <cmath>

namespace korvid::cloud_asr {

namespace at = audio_toolkit::text;

namespace {

// A failed read, an absent key and a blank one all give none, so is_configured and transcribe
// agree on what counts as a key.
std::optional<std::string> stored_key(settings::SettingsStore& store)
{
    auto key = settings::cloud_asr_api_key(store);
    if (key.is_error() || !*key)
        return std::nullopt;
    auto trimmed = std::string(at::trim_white_space(**key));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

// "de-AT" and "de_AT" both become "de"; a code without a separator is merely lower-cased.
std::string primary_subtag(std::string_view code)
{
    auto const cut = code.find_first_of("-_");
    return at::to_lower(code.substr(0, cut));
}

}

std::vector<std::uint8_t> wav_bytes(std::span<float const> samples)
{
    auto const data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    auto const header = audio_toolkit::audio::wav_header(data_bytes);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.reserve(header.size() + data_bytes);
    for (float sample : samples) {
        // Limited to -1..1 before scaling, unlike the recordings folder's files; NaN would make
        // the cast undefined, so it becomes silence.
        float const limited = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
        auto const scaled = std::clamp(limited * 32767.0f, -32768.0f, 32767.0f);
        // Going through int16_t keeps the two's-complement bits of negative samples, and the low
        // byte is written first. 0.5 scales to 16383.5, is truncated to 16383 and leaves as FF 3F.
        auto const value = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return out;
}

std::chrono::milliseconds time_limit(std::size_t sample_count)
{
    // Ten seconds of audio give 4500 ms; the 30 s ceiling is reached at 520 seconds. Computed in
    // floating point, so part seconds count too.
    double const limit = std::min(static_cast<double>(sample_count) / audio_toolkit::audio::kSpeechSampleRate * 50.0 + 4000.0, 30000.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(limit));
}

bool is_configured(settings::AppSettings const& current, settings::SettingsStore& store)
{
    return current.korvid.cloud_asr_enabled && stored_key(store).has_value();
}

std::optional<std::string> request_language(settings::AppSettings const& current)
{
    auto const selected = at::trim_white_space(current.selected_language);
    std::string taken;
    // Automatic selection still yields a hint when exactly one language is spoken. With several,
    // none is returned and the request leaves the field out.
    if (selected == "auto" || selected.empty()) {
        if (current.spoken_languages.size() != 1 || at::trim_white_space(current.spoken_languages[0]).empty())
            return std::nullopt;
        taken = current.spoken_languages[0];
    } else {
        taken = std::string(selected);
    }
    return primary_subtag(taken);
}

std::string join_prompt_terms(std::vector<std::string> const& terms, std::size_t reserve)
{
    std::string joined;
    std::size_t chars = 0;
    for (auto const& term : terms) {
        auto const length = at::char_count(term);
        // Stops at the first term that does not fit instead of trying shorter ones behind it, so
        // the dictionary's order decides which terms survive. With a reserve of 98, a first term
        // of 500 characters fits (598) and one of 501 does not. The separator is not part of the
        // sum, so the total with reserve can reach 600.
        if (chars + reserve + length >= 599)
            break;
        if (!joined.empty()) {
            joined += ", ";
            chars += 2;
        }
        joined += term;
        chars += length;
    }
    return joined;
}

std::string prompt_text(settings::AppSettings const& current)
{
    auto const terms = text::parse_dictionary(current.korvid.dictionary).terms;
    if (text::speaks_german_and_english(current.spoken_languages)) {
        // 98 is the 97 characters of MIXED_LANGUAGE_EXAMPLE plus the space after it; changing the
        // sentence means changing this number.
        auto const joined = join_prompt_terms(terms, 98);
        return joined.empty() ? std::string(MIXED_LANGUAGE_EXAMPLE) : fmt::format("{} {}", MIXED_LANGUAGE_EXAMPLE, joined);
    }
    return join_prompt_terms(terms, 0);
}

Result<std::string> transcribe(std::span<float const> samples, settings::AppSettings const& current,
    settings::SettingsStore& store)
{
    auto const& profile = current.korvid;
    std::string base(at::trim_white_space(profile.cloud_asr_base_url));
    if (base.empty())
        base = settings::default_cloud_asr_base_url;
    else
        base = llm_client::normalize_base_url(base);
    std::string model(at::trim_white_space(profile.cloud_asr_model));
    if (model.empty())
        model = settings::default_cloud_asr_model;
    auto const url = base + "/audio/transcriptions";

    // A missing key becomes an empty string and does not stop the request; is_configured is the
    // check for that.
    auto const key = stored_key(store).value_or("");
    // The key travels only encrypted, or to a server on this machine or the local network.
    auto const host = llm_client::url_host(url);
    bool const nearby = host && (llm_client::is_local_host(*host) || llm_client::is_private_network_host(*host));
    if (host && llm_client::url_scheme(url) && !llm_client::key_may_travel_to(url))
        return Error::format("Cloud-Erkennung: der API-Schlüssel wird nur über HTTPS gesendet ({})",
            llm_client::redact_url(url));

    auto const wav = wav_bytes(samples);
    http::HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.form.push_back({ "file", std::string(wav.begin(), wav.end()), "korvid.wav", "audio/wav" });
    request.form.push_back({ "model", model, std::nullopt, std::nullopt });
    request.form.push_back({ "response_format", "json", std::nullopt, std::nullopt });
    request.form.push_back({ "temperature", "0", std::nullopt, std::nullopt });
    // Left out entirely when there is no hint, rather than sent empty; the prompt below is handled
    // the same way.
    if (auto language = request_language(current))
        request.form.push_back({ "language", *language, std::nullopt, std::nullopt });
    if (auto prompt = prompt_text(current); !prompt.empty())
        request.form.push_back({ "prompt", prompt, std::nullopt, std::nullopt });
    request.headers = { fmt::format("Authorization: Bearer {}", key) };
    request.total_timeout = time_limit(samples.size());
    // The bearer header must not follow a redirect to another host.
    request.follow_redirects = false;
    // Nor go through a proxy to a server nearby.
    request.no_proxy = nearby;

    auto const started = std::chrono::steady_clock::now();
    auto exchange = llm_client::http_exchange(nullptr, std::move(request), {}, key);
    if (exchange.is_error()) {
        auto const& error = exchange.error();
        // Looked at before the status, so a time-out while the body of a 2xx answer is arriving is
        // still reported as a time-out.
        if (std::find(error.kinds.begin(), error.kinds.end(), "timeout") != error.kinds.end())
            return Error("Zeitlimit der Cloud-Erkennung überschritten");
        // The last entry of the chain is used, or the general text when the chain is empty.
        auto const cause = error.causes.empty() ? error.display : error.causes.back();
        // The service answered, and then its body broke off or overflowed: an answer, not a
        // service out of reach.
        if (error.status >= 200 && error.status <= 299)
            return Error::format("Cloud-Erkennung: unerwartete Antwort ({})", cause);
        if (error.status != 0)
            return Error::format("Cloud-Erkennung: Status {}: ", llm_client::status_text(error.status));
        return Error::format("Cloud-Erkennung nicht erreichbar: {}", cause);
    }
    auto const& response = exchange.value();
    // The key is scrubbed before the excerpt is cut: cutting first could leave part of a key that
    // no longer matches as a whole.
    if (response.status < 200 || response.status > 299)
        return Error::format("Cloud-Erkennung: Status {}: {}", llm_client::status_text(response.status),
            llm_client::cut_to_characters(llm_client::scrub_secret(utils::utf8_lossy(response.body), key), BODY_EXCERPT_CHARS));
    auto parsed = json::parse(response.body);
    if (parsed.is_error())
        return Error::format("Cloud-Erkennung: unerwartete Antwort ({})", parsed.error().message());
    // The object test comes first because the member lookups rely on it. An empty string passes,
    // so a recording without speech can give an empty result instead of an error.
    if (!parsed->is_object() || !parsed->contains("text") || !(*parsed)["text"].is_string())
        return Error("Cloud-Erkennung: unerwartete Antwort (missing field `text`)");
    log::debug(LOG_TARGET, "Korvid: Cloud-Erkennung in {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return std::string(at::trim_white_space((*parsed)["text"].get<std::string>()));
}

}
