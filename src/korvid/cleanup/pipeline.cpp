/*
 * Turns one dictation into the text to insert: the dictionary and snippet rules give a rule text
 * first, and a language model may then improve it. A forced reason, a skip condition, a missing
 * provider or a refused answer ends with that rule text, so these paths still return something to
 * insert. They and the accepted answer write the previous-dictation slot, the state kept between
 * calls, which the next prompt may quote. The log entry in the result records how the model step
 * went.
 */
#include "korvid/cleanup/pipeline.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "korvid/cleanup/log_target.hpp"
#include "korvid/cleanup/prompts.hpp"
#include "korvid/cleanup/provider.hpp"
#include "korvid/text/answer_layout.hpp"
#include "korvid/text/dictionary.hpp"
#include "korvid/text/replacements.hpp"
#include "korvid/text/snippets.hpp"
#include "settings/settings_store.hpp"
#include "utils/guarded.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/record_fields.hpp"

#include <time.h>

#include <algorithm>

namespace korvid::cleanup {

namespace at = audio_toolkit::text;
using settings::CleanupLevel;
using settings::ToneStyle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStockOpenings[] = { "sure", "here is", "here's", "certainly", "of course", "hier ist",
    "hier sind", "gerne", "natürlich", "klar,", "selbstverständlich", "bereinigter text", "der bereinigte text",
    "ich kann" };

utils::Guarded<std::optional<std::string>>& previous_slot()
{
    static utils::Guarded<std::optional<std::string>> slot;
    return slot;
}

// Terminal, Code and Ai reach the default and get no tone, so the prompt has no tone line and the
// label names none. Documents share the style of Other.
std::optional<ToneStyle> tone_for(AppCategory category, settings::KorvidStyles const& styles)
{
    switch (category) {
    case AppCategory::Email:
        return styles.email;
    case AppCategory::Work:
        return styles.work;
    case AppCategory::Personal:
        return styles.personal;
    case AppCategory::Document:
    case AppCategory::Other:
        return styles.other;
    default:
        return std::nullopt;
    }
}

// A phrase counts against the answer only when the dictation does not have it among its first
// eight words, so someone who really dictates such an opening keeps the answer. The padding spaces
// make the search match whole words.
bool stock_opening(std::string_view answer, std::string_view protected_text)
{
    auto const lower = at::to_lower(at::trim_white_space(answer));
    auto const head = " " + text::first_words(protected_text, 8) + " ";
    for (auto const phrase : kStockOpenings) {
        if (!std::string_view(lower).starts_with(phrase))
            continue;
        if (head.find(" " + text::first_words(phrase, 10) + " ") == std::string::npos)
            return true;
    }
    return false;
}

// Common end of the failures. It sets llm_ok to false, while a skipped model leaves it empty, so
// the log tells the two apart. An llm_ms measured before stays in the entry.
CleanupResult fall_back(CleanupResult result, std::string const& rule_text, std::string reason)
{
    result.entry.llm_ok = false;
    result.entry.llm_grund = std::move(reason);
    store_previous_dictation(rule_text);
    result.text = rule_text;
    result.llm_failed = true;
    return result;
}

}

Json to_json(LatencyLogEntry const& entry)
{
    return KORVID_WRITE_RECORD(KORVID_LATENCY_LOG_ENTRY_FIELDS, entry, fields::Form::Stored);
}

void store_previous_dictation(std::string_view text)
{
    previous_slot().with_locked([&](auto& slot) { slot = std::string(text); });
}

std::optional<std::string> previous_dictation()
{
    return previous_slot().with_locked([](auto const& slot) { return slot; });
}

void clear_previous_dictation()
{
    previous_slot().with_locked([](auto& slot) { slot.reset(); });
}

std::string_view category_label(AppCategory category)
{
    switch (category) {
    case AppCategory::Terminal:
        return "Terminal";
    case AppCategory::Code:
        return "Code";
    case AppCategory::Ai:
        return "KI";
    case AppCategory::Email:
        return "E-Mail";
    case AppCategory::Work:
        return "Arbeit";
    case AppCategory::Personal:
        return "Privat";
    case AppCategory::Document:
        return "Dokument";
    case AppCategory::Other:
        break;
    }
    return "Sonstiges";
}

std::string_view tone_name(ToneStyle tone)
{
    switch (tone) {
    case ToneStyle::Formal:
        return "Formal";
    case ToneStyle::Casual:
        return "Casual";
    case ToneStyle::VeryCasual:
        return "VeryCasual";
    case ToneStyle::Excited:
        break;
    }
    return "Excited";
}

std::string timestamp_rfc3339(std::chrono::system_clock::time_point now)
{
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
    time_t const whole = std::chrono::system_clock::to_time_t(seconds);
    tm local {};
    localtime_r(&whole, &local);
    std::string fraction;
    // Takes the fewest digits, in groups of three, that lose nothing: 250'000'000 ns gives ".250",
    // 250'000 ns gives ".000250", and a whole second gives no fraction.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fraction = fmt::format(".{:06}", nanos / 1'000);
        else
            fraction = fmt::format(".{:09}", nanos);
    }
    // The sign is printed apart, so hours and minutes come from the magnitude: -12'600 s gives 3
    // and 1'800 / 60 = 30, thus "-03:30".
    long const offset = local.tm_gmtoff;
    long const magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction, offset < 0 ? '-' : '+', magnitude / 3600,
        (magnitude % 3600) / 60);
}

// Both texts still hold snippet tokens here, so a long expansion does not distort the length
// ratio. The first check that fails names the reason.
std::optional<std::string> answer_rejection(std::string_view answer, std::string_view protected_text,
    CleanupLevel level)
{
    auto const trimmed = at::trim_white_space(answer);
    if (trimmed.empty())
        return "leere Antwort";
    if (stock_opening(answer, protected_text))
        return "Antwort beginnt mit einer Floskel";
    auto const lower = at::to_lower(trimmed);
    if (lower.find("<transcript>") != std::string::npos || lower.find("</diktat>") != std::string::npos
        || lower.find("<diktat>") != std::string::npos)
        return "Antwort wiederholt Prompt-Teile";
    auto const reference = at::char_count(at::trim_white_space(protected_text));
    auto const ratio = static_cast<double>(at::char_count(trimmed)) / static_cast<double>(std::max<std::size_t>(reference, 1));
    // Short dictations may grow more, since a few added characters weigh heavily there: 20
    // characters may become 60, but 100 may become 180 at most.
    if (ratio > (reference < 40 ? 3.0 : 1.8))
        return fmt::format("Antwort viel länger als das Diktat ({:.2f}×)", ratio);
    // Below 21 characters there is no lower limit, since dropping fillers can leave very little.
    // Above that, Medium may shorten further: of 100 characters, 25 are enough at Medium and 40 at
    // the other levels.
    if (reference >= 21 && ratio < (level == CleanupLevel::Medium ? 0.25 : 0.4))
        return fmt::format("Antwort viel kürzer als das Diktat ({:.2f}×)", ratio);
    return std::nullopt;
}

// The order matters: replacements run before snippets are protected, so a corrected word can still
// form a trigger. Words are counted on the corrected text, where a trigger counts as spoken and
// not as its expansion.
DictationRules apply_dictation_rules(std::string_view spoken, settings::KorvidSettings const& profile,
    bool german_and_english)
{
    DictationRules stages;
    stages.rules = text::parse_dictionary(profile.dictionary);
    if (german_and_english)
        stages.rules = text::add_builtin_replacements(std::move(stages.rules));
    stages.corrected = text::apply_replacements(spoken, stages.rules.replacements);
    stages.protected_text = text::protect_snippets(stages.corrected, profile.snippets);
    // If the tokens cannot be restored, the corrected text without expansions serves instead, so
    // there is a rule text in either case.
    stages.rule_text = text::restore_snippets(stages.protected_text.text, stages.protected_text.expansions)
                           .value_or(stages.corrected);
    stages.words = at::split_white_space(stages.corrected).size();
    return stages;
}

// The answer is checked while it still holds tokens; only then do the expansions replace them. The
// dictionary replacements run once more so that they also reach words the model wrote.
Result<std::string> accept_answer(std::string_view answer, DictationRules const& stages, std::string_view spoken,
    CleanupLevel level)
{
    if (auto reason = answer_rejection(answer, stages.protected_text.text, level))
        return Error(std::move(*reason));
    auto restored = text::restore_snippets(answer, stages.protected_text.expansions);
    if (!restored)
        return Error("LLM hat einen Textbaustein verändert");
    return text::tidy_answer_layout(text::apply_replacements(*restored, stages.rules.replacements), spoken);
}

CleanupResult process_dictation(std::optional<std::string> forced_reason, CleanupApp& app, std::string_view spoken,
    std::optional<AppCategory> category_override)
{
    auto const current = settings::get_settings(app.settings);
    auto const& profile = current.korvid;

    TargetApp target;
    AppCategory category;
    if (category_override) {
        category = *category_override;
    } else {
        target = app_context_for_prompt(app.foreground);
        category = match_app_rule_category(target, profile.app_rules);
    }

    bool const german_and_english = text::speaks_german_and_english(current.spoken_languages);
    auto const stages = apply_dictation_rules(spoken, profile, german_and_english);
    auto const& rules = stages.rules;
    auto const& corrected = stages.corrected;
    auto const& protected_text = stages.protected_text;
    auto const& rule_text = stages.rule_text;
    bool const has_snippets = !protected_text.expansions.empty();
    auto const words = stages.words;
    auto const tone = tone_for(category, profile.styles);
    auto const app_name = app_display_name(target.file_name);

    CleanupResult result;
    result.label = fmt::format("Korvid · {}", category_label(category));
    result.entry.zeit = timestamp_rfc3339();
    result.entry.modus = "diktat";
    result.entry.app = app_name;
    result.entry.kategorie = std::string(category_label(category));
    result.entry.woerter = words;

    // Comes before the skip checks, so a forced reason is recorded as a failure even when the
    // clean-up level is None.
    if (forced_reason)
        return fall_back(std::move(result), rule_text, std::move(*forced_reason));

    // The first match gives the logged reason. Snippets lift the word minimum: with a minimum of
    // 4, three plain words are skipped, while three words with a trigger go on. The blank test
    // matters for a minimum of 0, which an empty dictation passes.
    std::optional<std::string> skip;
    if (profile.cleanup_level == CleanupLevel::None)
        skip = "Bereinigung aus";
    else if (category == AppCategory::Terminal && !profile.llm_in_terminal)
        skip = "Terminal";
    else if (words < profile.min_words_for_llm && !has_snippets)
        skip = fmt::format("unter {} Wörtern", profile.min_words_for_llm);
    else if (at::trim_white_space(corrected).empty())
        skip = "leer";
    if (skip) {
        log::debug(LOG_TARGET, "Korvid: kein LLM ({})", *skip);
        result.entry.llm_grund = std::move(*skip);
        store_previous_dictation(rule_text);
        result.text = rule_text;
        return result;
    }

    auto provider = resolve_provider(app, current);
    if (provider.is_error()) {
        // The local model steps in when no provider can be resolved. If there is none either, the
        // logged reason is the error of resolve_provider.
        if (auto local = local_provider(app)) {
            provider = std::move(*local);
        } else {
            auto const reason = provider.error().message();
            log::warn(LOG_TARGET, "Korvid: LLM nicht eingerichtet ({}), Rohtext wird eingefügt", reason);
            return fall_back(std::move(result), rule_text, reason);
        }
    }

    CleanupPromptContext context;
    if (profile.send_app_context)
        context.app_name = app_name;
    // Read before this dictation is stored, so the prompt quotes the earlier one and not this one.
    if (profile.send_previous_dictation)
        context.previous = previous_dictation();
    context.terms = rules.terms;
    context.user_name = profile.user_name;
    context.category = category;
    context.tone = tone;
    context.cleanup_level = profile.cleanup_level;
    context.has_snippets = has_snippets;
    context.german_and_english = german_and_english;

    CleanupRequest request;
    request.system = cleanup_system_prompt(context);
    auto const started = Clock::now();
    request.user = cleanup_user_message(protected_text.text);
    // With the default timings, 100 words give 5'000 + 2'500 = 7'500 ms, and from 400 words on the
    // cap of 15'000 ms holds.
    request.time_limit = std::min(app.timings.cloud_base + app.timings.cloud_per_word * static_cast<std::int64_t>(words),
        app.timings.cloud_cap);
    request.provider = std::move(provider).value();

    auto answer = call_provider(app, request);
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    result.entry.llm_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));

    // A failed call and a refused answer become one Result, so both take the same fall-back;
    // accept_answer runs only when there is an answer.
    auto accepted = answer.is_error() ? Result<std::string>(answer.error())
                                      : accept_answer(*answer, stages, spoken, profile.cleanup_level);
    if (accepted.is_error()) {
        auto reason = accepted.error().message();
        log::warn(LOG_TARGET, "Korvid: LLM-Antwort verworfen ({}), Rohtext wird eingefügt", reason);
        return fall_back(std::move(result), rule_text, std::move(reason));
    }
    auto final_text = std::move(accepted).value();
    result.entry.llm_ok = true;
    if (tone)
        result.label += fmt::format(" · {}", tone_name(*tone));
    store_previous_dictation(final_text);
    result.text = final_text;
    result.llm_text = std::move(final_text);
    return result;
}

// The pipeline writes the previous-dictation slot, so the saved value is put back before the
// result is looked at, on success and failure alike. A skipped model is no error here: the rule
// text is returned.
Result<std::string> korvid_test_cleanup(CleanupApp& app, std::string_view text, AppCategory category)
{
    auto const saved = previous_dictation();
    auto result = process_dictation(std::nullopt, app, text, category);
    previous_slot().with_locked([&](auto& slot) { slot = saved; });
    if (result.llm_failed)
        return Error(result.entry.llm_grund.value_or("LLM fehlgeschlagen"));
    return std::move(result.text);
}

}
