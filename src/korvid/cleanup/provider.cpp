/*
 * Turns the settings and a clean-up request into one answer of a language model. resolve_provider
 * picks the configured provider with its model and key; call_provider takes a request that carries
 * such a provider and hands it to complete_local or complete_cloud. A cloud failure comes back as
 * text, and substrings of that text decide whether the request is repeated, passed to the local
 * model or given up, so the wording of errors is part of the control flow. Both paths run the
 * answer through clean_model_answer, and both watch app.cancel.
 */
#include "korvid/cleanup/provider.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/cleanup/log_target.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "korvid/text/answer_layout.hpp"
#include "llm_client/llm_client.hpp"
#include "settings/settings_store.hpp"
#include "utils/logging.hpp"
#include "utils/task_runner.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <thread>

namespace korvid::cleanup {

namespace at = audio_toolkit::text;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kShortErrorChars = 240;
// Counted in characters of the normalized line. Shorter lines are kept even when the instruction
// contains them, since a few common words can match by chance.
constexpr std::size_t kEchoMinChars = 15;

RE2 const& provider_error_message_regex()
{
    // The alternation steps over backslash pairs, so an escaped quote does not end the match. The
    // captured text keeps its escapes undecoded.
    static RE2 const regex(R"re("message"\s*:\s*"((?:[^"\\]|\\.)*)")re");
    if (!regex.ok()) {
        log::error(LOG_TARGET, "Korvid: PROVIDER_ERROR_MESSAGE_REGEX: {}", regex.error());
        std::abort();
    }
    return regex;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The parts of a provider's failure text that decide what happens next, in one place.
// Looked for in the lower-cased text: a model that takes no system message; a refusal that the
// local model may answer instead.
constexpr std::string_view kNoSystemMessageMarkers[] = { "developer instruction", "system instruction" };
// Plain substrings found anywhere in the text, so the caller has to lower-case it first; "Modell"
// would not match otherwise.
constexpr std::string_view kRefusalMarkers[] = { "400", "401", "402", "403", "404", "429", "schlüssel", "modell" };
// Looked for as written: an overloaded provider, worth a second attempt.
constexpr std::string_view kOverloadMarkers[] = { "503", "high demand", "UNAVAILABLE" };

template<std::size_t N>
bool mentions_any(std::string_view text, std::string_view const (&markers)[N])
{
    return std::any_of(std::begin(markers), std::end(markers), [&](std::string_view marker) { return contains(text, marker); });
}

std::size_t word_count(std::string_view text) { return at::split_white_space(text).size(); }

milliseconds remaining(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(0));
}

// The "pasted twice" key: first half equals the second.
std::string undouble_key(std::string key)
{
    // Short or odd-length keys cannot qualify. A 64-byte key whose two 32-byte halves are equal
    // shrinks to 32 bytes.
    if (key.size() < 32 || key.size() % 2 != 0)
        return key;
    auto const half = key.size() / 2;
    // A UTF-8 continuation byte at the midpoint means the cut would fall inside a character, so
    // the key stays whole.
    if ((static_cast<unsigned char>(key[half]) & 0xC0) == 0x80)
        return key;
    if (key.compare(0, half, key, half, half) == 0)
        key.resize(half);
    return key;
}

}

// Leaves model and key empty: call_provider branches on is_local and complete_local reads neither.
std::optional<ResolvedProvider> local_provider(CleanupApp& app)
{
    if (!app.local_llm || !app.local_llm->local_model_downloaded())
        return std::nullopt;
    ResolvedProvider local;
    local.provider.id = LOCAL_PROVIDER_ID;
    local.provider.label = "Lokal";
    local.provider.api_format = settings::PostProcessApiFormat::OpenAi;
    local.is_local = true;
    return local;
}

// The checks run in a fixed order: provider chosen, local model present, model named, key present.
// The first that fails supplies the error text, so a provider lacking both model and key is
// reported as lacking the model.
Result<ResolvedProvider> resolve_provider(CleanupApp& app, settings::AppSettings const& current)
{
    auto const& providers = current.post_process_providers;
    auto const found = std::find_if(providers.begin(), providers.end(),
        [&](auto const& provider) { return provider.id == current.post_process_provider_id; });
    if (found == providers.end())
        return Error("kein KI-Anbieter gewählt");
    if (found->id == LOCAL_PROVIDER_ID) {
        auto local = local_provider(app);
        if (!local)
            return Error(local_llm::LOCAL_MODEL_MISSING);
        return std::move(*local);
    }
    std::string model;
    if (auto const stored = current.post_process_models.find(found->id); stored != current.post_process_models.end())
        model = stored->second;
    // A missing entry and a blank one are treated alike. Two provider ids have a default here; for
    // others the model stays empty and the next check returns the NO_MODEL error.
    if (at::trim_white_space(model).empty()) {
        model = found->id == "gemini" ? "gemini-flash-lite-latest" : found->id == "openai" ? "gpt-4.1-mini" : "";
    }
    if (at::trim_white_space(model).empty())
        return Error::format("{} für {} gewählt", NO_MODEL, found->label);

    // The settings record holds no keys: the credential layer is asked right before the call.
    auto stored_key = settings::post_process_api_key(app.settings, found->id);
    // A failed read of the key and an absent key both end as an empty string, which the check
    // below then judges by host.
    std::string key = stored_key.has_value() && *stored_key ? std::string(at::trim_white_space(**stored_key)) : "";
    key = undouble_key(std::move(key));
    // A server without a key is accepted only on this machine: the host must be a loopback
    // address, not merely a name that contains one.
    auto const host = llm_client::url_host(found->base_url);
    bool const local_host = host && llm_client::is_local_host(*host);
    if (key.empty() && !local_host)
        return Error::format("{} für {}", NO_API_KEY, found->label);
    // is_local stays false even for a server on this machine: it is still asked over HTTP through
    // complete_cloud.
    return ResolvedProvider { *found, model, key, false };
}

// `400 Bad Request {"error":{"message":"unknown model"}}` becomes `400 Bad Request unknown model`.
// Keeping the head matters because call_provider looks for status numbers in this shortened text.
// Without a brace or line break the whole text is the head.
std::string shorten_provider_error(std::string_view text)
{
    auto const cut = text.find_first_of("{\n");
    auto const head = std::string(at::trim_white_space(text.substr(0, cut)));
    std::string message;
    std::string result = head;
    if (RE2::PartialMatch(text, provider_error_message_regex(), &message))
        result = fmt::format("{} {}", head, message);
    return llm_client::cut_to_characters(at::trim_white_space(result), kShortErrorChars);
}

std::string strip_reasoning_block(std::string_view text)
{
    auto const trimmed = at::trim_white_space_start(text);
    if (!trimmed.starts_with("<think>"))
        return std::string(text);
    // 7 is the length of the opening tag, 8 below that of the closing one. A block that is never
    // closed leaves the text untouched, so an answer cut off while reasoning is not turned into an
    // empty one.
    auto const end = trimmed.find("</think>", 7);
    if (end == std::string_view::npos)
        return std::string(text);
    return std::string(at::trim_white_space_start(trimmed.substr(end + 8)));
}

std::string strip_invisible_characters(std::string_view text)
{
    std::string visible;
    visible.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const decoded = utils::decode_utf8(text, i);
        auto const c = decoded.code_point;
        // Malformed bytes are copied as they stand; a character is dropped only when it decoded
        // properly.
        if (!(decoded.valid && (c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF)))
            visible.append(text, i, decoded.length);
        i += decoded.length;
    }
    return visible;
}

std::string clean_model_answer(std::string_view text)
{
    return text::unwrap_answer(strip_invisible_characters(strip_reasoning_block(text)));
}

// Lower-cases and joins the words with single spaces, so a line of the answer still matches a
// passage that the instruction spreads over two lines or indents differently.
std::string normalize_for_echo(std::string_view text)
{
    std::string out;
    auto const lowered = at::to_lower(text);
    for (auto word : at::split_white_space(lowered)) {
        if (!out.empty())
            out.push_back(' ');
        out += word;
    }
    return out;
}

std::string drop_prompt_echo_lines(std::string_view text, std::string_view system, std::string_view user)
{
    auto const system_form = normalize_for_echo(system);
    auto const user_form = normalize_for_echo(user);
    std::string out;
    bool first = true;
    std::size_t start = 0;
    // The comparison includes the end of the text, so "a\n" yields the lines "a" and "" and keeps
    // its final line break.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        while (!line.empty() && utils::is_unicode_white_space(utils::decode_utf8_before(line, line.size()).code_point))
            line.remove_suffix(utils::decode_utf8_before(line, line.size()).length);
        auto const form = normalize_for_echo(line);
        // An echo must be long enough, occur in the instruction and be absent from the user's
        // text; a dictated sentence that happens to match the instruction therefore survives. "Fix
        // the grammar" has exactly 15 characters and already counts.
        bool const echo = at::char_count(form) >= kEchoMinChars && contains(system_form, form)
            && !contains(user_form, form);
        if (!echo) {
            // Tracks whether a line was kept rather than testing out for emptiness, which would
            // swallow the break after a leading blank line.
            if (!first)
                out.push_back('\n');
            out += line;
            first = false;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

Result<std::string> complete_local(CleanupApp& app, std::string const& system, std::string const& user,
    std::optional<LocalBudget> budget)
{
    // Without a given budget both limits grow with the dictation: 100 words give 3 * 100 + 64 =
    // 364 tokens, and from 662 words on the 2048 cap applies. The time limit follows the same
    // pattern with the values in app.timings.
    if (!budget) {
        auto const words = static_cast<std::int64_t>(word_count(user));
        budget = LocalBudget { std::min<std::uint64_t>(3 * words + 64, 2048),
            std::min(app.timings.local_base + app.timings.local_per_word * words, app.timings.local_cap) };
    }
    if (!app.local_llm)
        return Error(local_llm::LOCAL_MODEL_MISSING);
    // The request waits on the worker's reply with its own time limit; this thread is already a
    // pool thread of the clean-up.
    auto answer = TRY(app.local_llm->local_complete(system, user, budget->max_tokens, budget->time_limit, app.cancel));
    // Trimmed last, because dropping echo lines can leave blank lines at either end.
    auto cleaned = drop_prompt_echo_lines(clean_model_answer(answer), system, user);
    return std::string(at::trim_white_space(cleaned));
}

Result<std::string> complete_cloud(std::string const& system, std::string const& user, milliseconds time_limit,
    ResolvedProvider const& provider, utils::CancelToken const& cancel)
{
    // One absolute deadline serves both requests below, so the repeat without a system message
    // gets the time that is left, not a fresh limit.
    auto const deadline = Clock::now() + time_limit;
    llm_client::CallOptions options;
    options.deadline = deadline;
    options.cancel = cancel;
    // libcurl ends a request at its time limit to the millisecond, which may be a hair early; the
    // time-out is reported once the limit has really passed, so that a measurement of the call on
    // the same clock never comes out shorter than the limit it reports.
    auto const timed_out = [&] {
        // With a limit of 3000 ms, a failure at 2996 ms waits until 3000 and counts as a time-out;
        // one at 2900 ms keeps its own error.
        if (Clock::now() + milliseconds(5) < deadline)
            return false;
        std::this_thread::sleep_until(deadline);
        return true;
    };
    auto answer = llm_client::send_chat_completion(
        provider.provider, provider.api_key, provider.model, user, system, std::nullopt, true, options);
    // Cancellation is tested before the time-out, so a request cancelled near its deadline is
    // reported as cancelled. The same order is repeated after the second request.
    if (answer.is_error() && cancel.is_cancelled())
        return Error(local_llm::LOCAL_LLM_CANCELLED);
    if (answer.is_error() && timed_out())
        return Error::format("Zeitlimit {} ms überschritten", time_limit.count()).with_kind(CloudFailure::TimedOut);
    if (answer.is_error()) {
        if (mentions_any(at::to_lower(answer.error().message()), kNoSystemMessageMarkers)) {
            log::info(LOG_TARGET, "Korvid: Modell ohne Systemanweisung, Anweisung in die Nachricht");
            // The instruction moves into the user message, separated by a rule, and the system
            // argument stays empty. If this fails too, its error replaces the first one.
            answer = llm_client::send_chat_completion(provider.provider, provider.api_key, provider.model,
                fmt::format("{}\n\n---\n\n{}", system, user), std::nullopt, std::nullopt, true, options);
            if (answer.is_error() && cancel.is_cancelled())
                return Error(local_llm::LOCAL_LLM_CANCELLED);
            if (answer.is_error() && timed_out())
                return Error::format("Zeitlimit {} ms überschritten", time_limit.count()).with_kind(CloudFailure::TimedOut);
        }
    }
    if (answer.is_error())
        return Error(shorten_provider_error(answer.error().message()));
    if (!*answer)
        return Error("leere Antwort");
    return clean_model_answer(**answer);
}

Result<std::string> call_provider(CleanupApp& app, CleanupRequest const& request)
{
    auto const& provider = request.provider;
    if (provider.is_local)
        return complete_local(app, request.system, request.user, request.local_budget);

    auto const deadline = Clock::now() + request.time_limit;
    auto result = complete_cloud(request.system, request.user, request.time_limit, provider, app.cancel);
    if (result.is_error()) {
        if (mentions_any(result.error().message(), kOverloadMarkers)) {
            auto const left = remaining(deadline);
            // overload_min_remaining has to exceed overload_pause, as the second limit is the
            // difference: with 4000 ms left and a pause of 500 ms, the repeat gets 3500 ms. Both
            // attempts and the pause thus share request.time_limit.
            if (left >= app.timings.overload_min_remaining && !app.cancel.wait_for(app.timings.overload_pause)) {
                log::info(LOG_TARGET, "Korvid: Anbieter überlastet, zweiter Versuch");
                result = complete_cloud(request.system, request.user, left - app.timings.overload_pause, provider, app.cancel);
            }
        }
    }
    if (result.has_value())
        return result;
    // Tested after success, so an answer that arrived in full is returned even if cancellation
    // came meanwhile.
    if (app.cancel.is_cancelled())
        return Error(local_llm::LOCAL_LLM_CANCELLED);

    // A time-out ends here without asking the local model, which would add its own time on top of
    // a limit already used up.
    if (result.error().kind<CloudFailure>() == CloudFailure::TimedOut)
        return result;
    auto const cloud_error = result.error().message();
    if (!mentions_any(at::to_lower(cloud_error), kRefusalMarkers) || !app.local_llm || !app.local_llm->local_model_downloaded())
        return result;
    log::info(LOG_TARGET, "Korvid: Cloud lehnt ab ({}), lokales Modell springt ein", cloud_error);
    // Runs on its own budget, not on what remains of request.time_limit, so the whole call may
    // take longer than that limit.
    auto local = complete_local(app, request.system, request.user, request.local_budget);
    if (local.is_error())
        return Error::format("{}; lokal: {}", cloud_error, local.error().message());
    return local;
}

void prewarm_provider(std::string const& base_url)
{
    if (at::trim_white_space(base_url).empty())
        return;
    // The task may outlive the caller's string, hence the copy in the capture.
    utils::TaskRunner::blocking_pool().spawn(
        "llm-prewarm", [url = base_url](utils::CancelToken const&) { llm_client::prewarm(url); });
}

}
