// Which language-model step turns the recognised text into the text to paste: command mode,
// the application's post-processing, the product's clean-up pipeline, or none.

#include "actions/pipeline.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/cleanup/app_category.hpp"
#include "korvid/cleanup/prompts.hpp"
#include "korvid/cleanup/provider.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "utils/logging.hpp"

#include <fmt/format.h>

#include <sstream>

namespace korvid::actions {

namespace at = audio_toolkit::text;
using Clock = std::chrono::steady_clock;

namespace {

// Extraction with >> skips runs of white space, so " eins  zwei\n" counts 2, and an empty or blank
// text counts 0.
std::uint64_t word_count(std::string_view text)
{
    std::istringstream in { std::string(text) };
    std::uint64_t words = 0;
    for (std::string word; in >> word;)
        ++words;
    return words;
}

// The text is moved out, while llm_text is copied because the next check still reads it. The label
// becomes the prompt only when a model's text exists, so a dictation without one names no prompt.
// The latency entry goes along unfinished; the paste thread adds its last times.
DictationOutput from_cleanup(cleanup::CleanupResult result)
{
    DictationOutput output;
    output.text = std::move(result.text);
    output.post_processed_text = result.llm_text;
    if (result.llm_text)
        output.prompt = result.label;
    output.llm_failed = result.llm_failed;
    output.latency = std::move(result.entry);
    return output;
}

}

// The order of the checks decides: command mode wins over a post-processing request, and that
// request wins over the clean-up pipeline. The selection is used in command mode alone.
DictationOutput handle_dictation_output(TranscriptionTask const& task, TranscriptionOutput const& recognised,
    SelectionFuture selection, utils::CancelToken const& cancel)
{
    auto const& app = *task.app;
    if (task.command_mode)
        return run_command_mode(app, std::move(selection), recognised.text, cancel);
    // This branch also serves the case where the clean-up is off and nothing was requested:
    // post_process_with_timeout then returns the recognised text unchanged. No latency entry is
    // set here, so the paste thread writes no latency line and its failure notice carries no
    // detail.
    if (task.post_process_requested || !app.read_settings().korvid.enabled) {
        auto outcome = post_process_with_timeout(app, recognised.text, task.post_process_requested, cancel);
        DictationOutput output;
        output.text = std::move(outcome.text);
        output.post_processed_text = std::move(outcome.post_processed_text);
        output.prompt = std::move(outcome.post_process_prompt);
        output.llm_failed = outcome.failed;
        return output;
    }
    auto clean = cleanup_app(app);
    clean.cancel = cancel;
    return from_cleanup(cleanup::process_dictation(std::nullopt, clean, recognised.text, std::nullopt));
}

// Asks a model to carry out the spoken instruction, on the marked text if there is one. Everything
// that can fail sits in one lambda returning a Result, so the fallback is decided in a single
// place at the end.
DictationOutput run_command_mode(DictationApp const& app, SelectionFuture selection, std::string const& instruction,
    utils::CancelToken const& cancel)
{
    std::optional<std::string> marked;
    // Three cases leave `marked` empty: no future, a receive that yields nothing, and a received
    // value that holds no text.
    if (selection) {
        if (auto copied = selection->receive())
            marked = std::move(*copied);
    }
    // A blank instruction ends here with an empty output and no error, before any provider is
    // asked.
    if (at::trim_white_space(instruction).empty())
        return DictationOutput {};

    auto const settings = app.read_settings();
    auto clean = cleanup_app(app);
    clean.cancel = cancel;
    auto const target = cleanup::app_context_for_prompt(clean.foreground);
    auto const category = cleanup::match_app_rule_category(target, settings.korvid.app_rules);
    auto const app_name = cleanup::app_display_name(target.file_name);

    auto attempt = [&]() -> Result<DictationOutput> {
        auto provider = cleanup::resolve_provider(clean, settings);
        // When the local provider is missing too, the error of the first choice is returned, since
        // that is the one the settings asked for.
        if (!provider) {
            auto local = cleanup::local_provider(clean);
            if (!local)
                return provider.error();
            provider = std::move(*local);
        }
        cleanup::CleanupRequest request;
        // The application's name enters the prompt only if the settings allow it; the latency
        // entry below records it either way.
        request.system = cleanup::command_mode_prompt(marked.has_value(),
            settings.korvid.send_app_context ? std::optional<std::string>(app_name) : std::nullopt);
        request.user = cleanup::command_mode_user_message(
            marked ? std::optional<std::string_view>(*marked) : std::nullopt, instruction);
        request.time_limit = app.timings.command_cloud_limit;
        request.local_budget = cleanup::LocalBudget { 3072, app.timings.command_local_limit };
        request.provider = std::move(provider).value();
        // Both parts count: 120 marked words and an instruction of 3 give 123.
        auto const words = (marked ? word_count(*marked) : 0) + word_count(instruction);
        auto const call_started = Clock::now();
        auto answer = cleanup::call_provider(clean, request);
        if (!answer)
            return answer.error();
        // A blank answer counts as a failure and takes the same way out as a failed call.
        if (at::trim_white_space(*answer).empty())
            return Error("leere Antwort");
        cleanup::store_previous_dictation(*answer);
        DictationOutput output;
        output.text = *answer;
        output.post_processed_text = *answer;
        output.prompt = marked ? "Korvid · Befehl · Markierung" : "Korvid · Befehl";
        // Only the model's part is timed here; `pasted` fills einfuegen_ms and gesamt_ms once the
        // text has landed.
        cleanup::LatencyLogEntry entry;
        entry.zeit = cleanup::timestamp_rfc3339();
        entry.modus = "befehl";
        entry.app = app_name;
        entry.kategorie = std::string(cleanup::category_label(category));
        entry.woerter = words;
        entry.llm_ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call_started).count());
        entry.llm_ok = true;
        output.latency = std::move(entry);
        return output;
    };
    auto result = attempt();
    if (result)
        return std::move(result).value();
    auto const& failure = result.error().message();
    // With marked text the output carries only the error and an empty text, so the instruction is
    // not handed on as if it were the result. Without marked text the instruction is treated as
    // ordinary dictation below, and the failure goes into the clean-up as its first argument.
    if (marked) {
        log::warn(kLogTarget, "Korvid Command Mode fehlgeschlagen: {}", failure);
        DictationOutput output;
        output.error = failure;
        return output;
    }
    log::warn(kLogTarget, "Korvid Command Mode fehlgeschlagen ({}), Text wird als Diktat eingefügt", failure);
    return from_cleanup(cleanup::process_dictation(failure, clean, instruction, std::nullopt));
}

}
