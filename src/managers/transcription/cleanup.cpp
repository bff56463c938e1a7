/*
 * Turns raw engine text into the text to be delivered, and offers helpers for live text, logging
 * and word comparison. `postprocess_transcript` wraps `clean`, which settles the language,
 * converts the Chinese script, corrects custom words and filters the output, in that order.
 * Language evidence becomes a code through `cleanup_language`, which the live path shares, so both
 * read the same evidence alike.
 */
#include "managers/transcription/cleanup.hpp"

#include "audio_toolkit/text/custom_words.hpp"
#include "audio_toolkit/text/output_filter.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "chinese_script/chinese_script.hpp"
#include "language_detection/text_language.hpp"
#include "utils/logging.hpp"

namespace korvid::managers::transcription {

namespace {

using Kind = OutputLanguageEvidence::Kind;

chinese_script::TargetScript target_script(settings::ChineseScript script)
{
    switch (script) {
    case settings::ChineseScript::AsTranscribed: return chinese_script::TargetScript::AsTranscribed;
    case settings::ChineseScript::Simplified: return chinese_script::TargetScript::Simplified;
    case settings::ChineseScript::TraditionalTw: return chinese_script::TargetScript::TraditionalTw;
    case settings::ChineseScript::TraditionalHk: return chinese_script::TargetScript::TraditionalHk;
    }
    // Reached only by a value outside the enumeration, which leaves the script as transcribed.
    return chinese_script::TargetScript::AsTranscribed;
}

std::optional<std::string> identify_from_text(std::string_view text, std::vector<std::string> const& model_languages)
{
    std::vector<language_detection::TextDetectorLanguage> allowed;
    for (auto const& code : model_languages) {
        if (auto language = language_detection::text_detector_language(code))
            allowed.push_back(*language);
    }
    // The detector gets an empty list only when the model names no languages. If it names some and
    // the detector knows none of them, there is no answer, since an empty list would no longer
    // carry the model's limits.
    if (!model_languages.empty() && allowed.empty())
        return std::nullopt;
    auto identified = language_detection::identify_text_language(text, allowed);
    if (!identified || !identified->reliable)
        return std::nullopt;
    return language_detection::text_language_code(identified->language);
}

std::string clean(std::string_view text, settings::AppSettings const& settings, bool vocabulary_given,
    OutputLanguageEvidence evidence, std::vector<std::string> const& model_languages)
{
    // Guessing from the text is done only when filler removal is on without a custom list and
    // nothing else is known of the language. Any other evidence is kept.
    if (evidence.kind == Kind::Unknown && settings.filler_word_removal_enabled && !settings.custom_filler_words) {
        if (auto code = identify_from_text(text, model_languages)) {
            log::debug(kLogTarget, "Text-based language detection resolved '{}'", *code);
            evidence = OutputLanguageEvidence::of(Kind::TextDetected, std::move(*code));
        }
    }
    // Taken after the guess, so a language found in the text also steers the script detection and
    // the filter below.
    auto const language = cleanup_language(evidence);

    std::string working(text);
    if (auto variant = chinese_script::detect_chinese_variant(working, language))
        working = chinese_script::convert_chinese_script(working, *variant, target_script(settings.chinese_script));

    // Runs after the script conversion, so the user's own spelling of a word is not converted. It
    // is skipped when the caller says the vocabulary was already given.
    if (!vocabulary_given && !settings.custom_words.empty())
        working = audio_toolkit::text::apply_custom_words(working, settings.custom_words, settings.word_correction_threshold);

    // The view points into `language`, which lives until the filter returns.
    std::optional<std::string_view> language_view;
    if (language)
        language_view = *language;
    return audio_toolkit::text::filter_transcript_output(working, settings.filler_word_removal_enabled,
        settings.custom_filler_words, language_view);
}

}

std::pair<std::string, std::string> live_text_in_script(std::string committed, std::string tentative,
    OutputLanguageEvidence const& evidence, settings::ChineseScript script)
{
    auto const language = cleanup_language(evidence);
    // The variant is detected on both parts joined, so they are converted alike even when the
    // tentative part is too short to tell by itself.
    auto const variant = chinese_script::detect_chinese_variant(committed + tentative, language);
    if (!variant)
        return { std::move(committed), std::move(tentative) };
    auto const target = target_script(script);
    return { chinese_script::convert_chinese_script(committed, *variant, target),
        chinese_script::convert_chinese_script(tentative, *variant, target) };
}

std::string debug_text(OutputLanguageEvidence const& evidence)
{
    // The code is printed quoted and escaped, for example ModelDetected("en").
    auto with_code = [&](char const* name) { return fmt::format("{}({:?})", name, evidence.code); };
    switch (evidence.kind) {
    case Kind::UserSelected: return with_code("UserSelected");
    case Kind::ModelConstrained: return with_code("ModelConstrained");
    case Kind::ModelDetected: return with_code("ModelDetected");
    case Kind::Detected: return with_code("Detected");
    case Kind::TextDetected: return with_code("TextDetected");
    case Kind::TranslatedToEnglish: return "TranslatedToEnglish";
    case Kind::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::optional<std::string> cleanup_language(OutputLanguageEvidence const& evidence)
{
    switch (evidence.kind) {
    // Translated output is English whatever code the evidence carries.
    case Kind::TranslatedToEnglish: return std::string("en");
    case Kind::Unknown: return std::nullopt;
    default: return evidence.code;
    }
}

// An exception in any step discards the partly processed text and returns the input unchanged, so
// a failed cleanup doesn't lose the transcription.
std::string postprocess_transcript(std::string_view text, settings::AppSettings const& settings, bool vocabulary_given,
    OutputLanguageEvidence evidence, std::vector<std::string> const& model_languages)
{
    try {
        return clean(text, settings, vocabulary_given, std::move(evidence), model_languages);
    } catch (std::exception const& failure) {
        log::error(kLogTarget, "Optional transcription text post-processing panicked: {}; using the raw transcription",
            failure.what());
    } catch (...) {
        log::error(kLogTarget, "Optional transcription text post-processing panicked: {}; using the raw transcription",
            "unknown panic");
    }
    return std::string(text);
}

// Splits at every character that is not alphanumeric and lower-cases the rest: "It's 5 PM" gives
// "it", "s", "5", "pm". Empty text or pure punctuation gives no words.
std::vector<std::string> transcript_words(std::string_view text)
{
    std::vector<std::string> words;
    std::string current;
    for (std::size_t at = 0; at < text.size();) {
        auto const decoded = audio_toolkit::text::decode_at(text, at);
        // Advances by at least one byte, so a decoded length of 0 can't stall the loop.
        at += std::max<std::size_t>(decoded.length, 1);
        if (audio_toolkit::text::is_alphanumeric(decoded.code_point)) {
            audio_toolkit::text::append_lower(current, decoded.code_point);
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // word.
            current.clear();
        }
    }
    // A word that runs to the end of the text has no separator after it to push it.
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

}
