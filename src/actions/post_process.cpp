// The application's post-processing of a transcript: the selected provider with the selected
// prompt, a structured-output attempt where the provider supports it, then a plain request,
// all under one time limit; the unprocessed text whenever no usable answer comes.

#include "actions/pipeline.hpp"

#include "actions/watched_step.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "korvid/cleanup/provider.hpp"
#include "korvid/text/literal_replace.hpp"
#include "settings/settings.hpp"
#include "llm_client/llm_client.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <variant>

namespace korvid::actions {

namespace at = audio_toolkit::text;
using cleanup::strip_invisible_characters;
using Clock = std::chrono::steady_clock;

namespace {

struct Processed {
    std::string text;
};
// Nothing to process: the transcript is kept and the outcome is not marked as failed, unlike with
// Failed, which leads to a warning after the paste.
struct Skipped { };
struct Failed { };
using PostProcessResult = std::variant<Processed, Skipped, Failed>;

// Describes an object with exactly one string field, such as {"transcription": "Hallo Welt"}.
// structured_answer reads the same key back, so the name must change in both places together.
Json transcription_schema()
{
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = Json { { "transcription",
        Json { { "description", "The cleaned and processed transcription text" }, { "type", "string" } } } };
    schema["required"] = Json::array({ "transcription" });
    schema["type"] = "object";
    return schema;
}

// What the settings choose to ask: none (logged) when the provider, its model or the prompt is
// missing.
struct PostProcessRequest {
    // Refers into the settings passed to choose_request, which must therefore outlive the request.
    settings::PostProcessProvider const& provider;
    std::string model;
    std::string prompt;
    // Empty when no key is stored; that alone does not stop the request.
    std::string api_key;
    bool reasoning_controls { false };
};

// Each missing piece ends the search with its own debug line. The caller turns an empty result
// into Failed, not Skipped, so a requested post-processing that is not set up counts as a failure.
std::optional<PostProcessRequest> choose_request(DictationApp const& app, settings::AppSettings const& settings)
{
    auto const provider = std::find_if(settings.post_process_providers.begin(), settings.post_process_providers.end(),
        [&](auto const& p) { return p.id == settings.post_process_provider_id; });
    if (provider == settings.post_process_providers.end()) {
        log::debug(kLogTarget, "Post-processing enabled but no provider is selected");
        return std::nullopt;
    }
    auto const model_entry = settings.post_process_models.find(provider->id);
    // A provider without an entry gets an empty model, so a missing and a blank model are caught
    // by the same check.
    std::string const model = model_entry == settings.post_process_models.end() ? std::string() : model_entry->second;
    if (at::trim_white_space(model).empty()) {
        log::debug(kLogTarget, "Post-processing skipped because provider '{}' has no model configured", provider->id);
        return std::nullopt;
    }
    if (!settings.post_process_selected_prompt_id) {
        log::debug(kLogTarget, "Post-processing skipped because no prompt is selected");
        return std::nullopt;
    }
    auto const prompt = std::find_if(settings.post_process_prompts.begin(), settings.post_process_prompts.end(),
        [&](auto const& p) { return p.id == *settings.post_process_selected_prompt_id; });
    if (prompt == settings.post_process_prompts.end()) {
        log::debug(kLogTarget, "Post-processing skipped because prompt '{}' was not found", *settings.post_process_selected_prompt_id);
        return std::nullopt;
    }
    if (at::trim_white_space(prompt->prompt).empty()) {
        log::debug(kLogTarget, "Post-processing skipped because the selected prompt is empty");
        return std::nullopt;
    }
    log::debug(kLogTarget, "Starting LLM post-processing with provider '{}' (model: {})", provider->id, model);
    // The key is wrapped twice: the lookup may fail, or it may succeed without holding a key. Both
    // levels are tested before the double dereference, and either one yields an empty string.
    auto const stored_key = settings::post_process_api_key(*app.settings, provider->id);
    return PostProcessRequest { *provider, model, prompt->prompt, stored_key && *stored_key ? **stored_key : std::string(),
        provider->id == "openrouter" || provider->id == "custom" };
}

// The answer of a provider that takes a response schema; none when it failed and the plain
// request is to be tried.
std::optional<PostProcessResult> structured_answer(PostProcessRequest const& request, std::string const& transcription,
    llm_client::CallOptions const& options)
{
    auto const& provider = request.provider;
    log::debug(kLogTarget, "Using structured outputs for provider '{}'", provider.id);
    // Returns Failed instead of an empty optional, because an empty one would make the caller send
    // the plain request to this provider as well.
    if (provider.id == "apple_intelligence") {
        log::debug(kLogTarget, "Apple Intelligence provider selected on unsupported platform");
        return Failed {};
    }
    // The transcript is passed as an argument of its own here, so the placeholder is taken out of
    // the prompt instead of being filled in.
    auto answer = llm_client::send_chat_completion(provider, request.api_key, request.model, transcription,
        strip_output_placeholder(request.prompt), transcription_schema(), request.reasoning_controls, options);
    // Only a failed call gives an empty result and so leads to the plain request. A call that
    // succeeds without content, checked next, is final.
    if (!answer) {
        log::warn(kLogTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", provider.id,
            answer.error().message());
        return std::nullopt;
    }
    if (!*answer) {
        log::error(kLogTarget, "LLM API response has no content");
        return Failed {};
    }
    // A reasoning block ahead of the object would keep the answer from parsing as JSON, so it goes
    // first.
    auto const stripped = cleanup::strip_reasoning_block(**answer);
    auto read = json::parse(stripped);
    if (!read) {
        // The parser's text names a position only, never the answer's content.
        log::error(kLogTarget, "Failed to parse structured output JSON: {}. Returning raw content.", read.error().message());
        return Processed { strip_invisible_characters(stripped) };
    }
    auto& parsed = *read;
    // The type checks come before the read: the answer may be valid JSON of another shape, such as
    // a list or a number. Anything but an object with a string under this key falls through, and
    // the whole answer is then used as the text.
    if (parsed.is_object() && parsed.contains("transcription") && parsed["transcription"].is_string()) {
        auto text = strip_invisible_characters(parsed["transcription"].get<std::string>());
        log::debug(kLogTarget, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
            provider.id, text.size());
        return Processed { std::move(text) };
    }
    log::error(kLogTarget, "Structured output response missing 'transcription' field");
    return Processed { strip_invisible_characters(stripped) };
}

// The prompt with the transcript in place of its placeholder.
PostProcessResult plain_answer(PostProcessRequest const& request, std::string const& transcription,
    llm_client::CallOptions const& options)
{
    auto const& provider = request.provider;
    // The transcript reaches the model only through the placeholder: "Korrigiere: ${output}" with
    // "hallo welt" is sent as "Korrigiere: hallo welt". Every occurrence is filled.
    auto const text_to_send = text::replace_all(request.prompt, "${output}", transcription);
    log::debug(kLogTarget, "Processed prompt length: {} chars", text_to_send.size());
    // The stored format of the provider picks the call. The chat call gets neither a second text
    // nor a schema, since the whole request is already in text_to_send.
    auto answer = provider.api_format == settings::PostProcessApiFormat::Anthropic
        ? llm_client::send_anthropic_messages(provider, request.api_key, request.model, text_to_send, options)
        : llm_client::send_chat_completion(provider, request.api_key, request.model, text_to_send, std::nullopt, std::nullopt,
            request.reasoning_controls, options);
    if (!answer) {
        log::error(kLogTarget, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
            provider.id, answer.error().message());
        return Failed {};
    }
    if (!*answer) {
        log::error(kLogTarget, "LLM API response has no content");
        return Failed {};
    }
    // The result may be empty when the answer held nothing but reasoning;
    // post_process_with_timeout checks for that.
    auto text = strip_invisible_characters(cleanup::strip_reasoning_block(**answer));
    log::debug(kLogTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", provider.id, text.size());
    return Processed { std::move(text) };
}

// Runs inside the watched step and may send two requests, the structured one and then the plain
// one, both with the same cancel token.
PostProcessResult post_process_transcription(DictationApp const& app, settings::AppSettings const& settings,
    std::string const& transcription, llm_client::CallOptions const& options)
{
    // Checked before the settings, so a blank transcript is Skipped and raises no failure even
    // when no provider is set up.
    if (at::trim_white_space(transcription).empty()) {
        log::debug(kLogTarget, "Post-processing skipped because the transcription is empty");
        return Skipped {};
    }
    auto const request = choose_request(app, settings);
    if (!request)
        return Failed {};
    if (request->provider.supports_structured_output) {
        if (auto answer = structured_answer(*request, transcription, options))
            return std::move(*answer);
    }
    return plain_answer(*request, transcription, options);
}

}

// For the structured request: "Korrigiere den Text:\n${output}" becomes "Korrigiere den Text:".
// Trimming removes the line break left over at the end, and a prompt made of the placeholder alone
// becomes empty.
std::string strip_output_placeholder(std::string_view prompt)
{
    return std::string(at::trim_white_space(text::replace_all(prompt, "${output}", "")));
}

// Runs the requests as a watched step on the pool and maps what comes back onto the outcome. The
// settings are read once, so the request and the prompt reported at the end come from the same
// snapshot.
PostProcessOutcome post_process_with_timeout(DictationApp const& app, std::string const& text, bool requested,
    utils::CancelToken const& cancel)
{
    auto const settings = app.read_settings();
    // Starts out as the untouched transcript, so each early return below hands back the original
    // text.
    PostProcessOutcome outcome { text, std::nullopt, std::nullopt, false };
    if (!requested)
        return outcome;
    auto const limit = app.timings.post_process_limit;
    // Fixed once before the step starts, so a structured attempt and the plain one after it share
    // the limit: with 10 s, a structured call that fails after 7 s leaves 3 s for the plain one.
    auto const deadline = Clock::now() + limit;
    // Settings and text are copied into the step, so the provider reference in PostProcessRequest
    // points into the step's own copy. `app` is captured by reference and has to stay alive while
    // the step runs.
    auto result = run_watched<PostProcessResult>(app.pool(), "post-process",
        [&app, settings, text](utils::CancelToken const& token) {
            // The limit is the watch's: at the deadline it cancels the request and reports the time-out.
            llm_client::CallOptions options;
            // This is the watch's token, not the caller's; the caller's cancellation arrives
            // through the give-up condition below.
            options.cancel = token;
            return post_process_transcription(app, settings, text, options);
        },
        [&] { return cancel.is_cancelled() || Clock::now() >= deadline; }, std::chrono::milliseconds(25));
    // Giving up has two causes, a cancellation or the deadline. Both count as failed, but only the
    // deadline is logged as a time-out.
    if (result.gave_up) {
        if (!cancel.is_cancelled())
            log::warn(kLogTarget, "Post-processing timed out after {}s; pasting the original transcription",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        outcome.failed = true;
        return outcome;
    }
    // A step that left no value is treated like Failed, and this has to be tested before the
    // variant is read.
    if (!result.value || std::holds_alternative<Failed>(*result.value)) {
        outcome.failed = true;
        return outcome;
    }
    if (std::holds_alternative<Skipped>(*result.value))
        return outcome;
    // A blank answer must not replace the transcript, so it counts as a failure. The trimming is
    // for this test only; the answer is handed on as it came.
    auto& answer = std::get<Processed>(*result.value).text;
    if (at::trim_white_space(answer).empty()) {
        log::warn(kLogTarget, "Post-processing returned an empty response. Falling back to original transcription.");
        outcome.failed = true;
        return outcome;
    }
    outcome.text = answer;
    // Set only on success, which lets callers tell a processed text from the original that `text`
    // holds otherwise.
    outcome.post_processed_text = answer;
    // Looks the prompt up by the same id and takes the first match, as choose_request does. What
    // is reported is the template with its placeholder, not the filled-in request.
    if (settings.post_process_selected_prompt_id) {
        for (auto const& prompt : settings.post_process_prompts) {
            if (prompt.id == *settings.post_process_selected_prompt_id) {
                outcome.post_process_prompt = prompt.prompt;
                break;
            }
        }
    }
    return outcome;
}

}
