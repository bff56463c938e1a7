/*
 * Turns a language choice into the options of one engine run. A fixed choice is taken as it
 * stands, while a Detect choice first gathers speech from the recording through a voice detector
 * and hands it to the language detector, with a fallback ready for each step that fails. The
 * decided language is then checked against the languages the loaded model advertises, and
 * translation and vocabulary are added where the model supports them. Failures are logged and
 * never returned, so a caller always gets a usable plan.
 */
#include "managers/transcription/run_plan.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "catalog/catalog.hpp"
#include "managers/transcription/cleanup.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <cmath>

namespace korvid::managers::transcription {

namespace {

constexpr char kDetectionTarget[] = "korvid_app_lib::language_detection";
namespace protocol = engine_supervisor::protocol;

std::string quoted_list(std::vector<std::string> const& codes)
{
    std::string out = "[";
    for (std::size_t i = 0; i < codes.size(); ++i)
        out += fmt::format("{}{:?}", i ? ", " : "", codes[i]);
    return out + "]";
}

// The speech of the recording, up to the window, through a smoothed detector.
std::vector<float> collect_speech(settings::AppSettings const& settings, std::optional<std::filesystem::path> resource_dir,
    std::span<float const> samples)
{
    audio_toolkit::vad::VadEnvironment const environment { settings.korvid.mic_sensitivity, std::move(resource_dir) };
    auto vad = audio_toolkit::vad::create_smoothed_vad(settings.vad_backend != settings::VadBackend::Silero, environment);
    if (!vad) {
        log::warn(kLogTarget, "Language detection: VAD failed: {}", vad.error().message());
        return {};
    }
    auto const window = detection_window_samples(settings.language_detection_window_secs);
    std::vector<float> speech;
    speech.reserve(std::min(window, samples.size()));
    auto const frame = vad.value()->frame_size();
    // Only whole frames are pushed, so a shorter rest at the end is left out: with frames of 480
    // samples, 1000 samples give frames at 0 and 480 and skip the last 40. The loop also ends once
    // the window is full, so a long recording isn't read through.
    for (std::size_t at = 0; at + frame <= samples.size() && speech.size() < window; at += frame) {
        auto pushed = vad.value()->push_frame(samples.subspan(at, frame));
        if (!pushed) {
            log::warn(kLogTarget, "Language detection: VAD failed: {}", pushed.error().message());
            // Speech gathered so far is thrown away too; the caller then sees zero samples and
            // takes its fallback.
            return {};
        }
        if (pushed.value().speech)
            speech.insert(speech.end(), pushed.value().speech->begin(), pushed.value().speech->end());
    }
    // A single push can add more than the window had left, so the surplus is cut off.
    if (speech.size() > window)
        speech.resize(window);
    return speech;
}

// A language with the reason it was chosen; no language leaves the decision to the model.
struct Decided {
    std::optional<std::string> language;
    LanguageSource source;
};

// Prepares the fallback first, then returns it from each step that can't go on: no detector file,
// too little speech, a failed detection or an unusable answer.
Decided detect(DetectionContext const& context, settings::AppSettings const& settings,
    language_detection::choice::Detect const& choice, std::span<float const> samples)
{
    Decided fallback { std::nullopt, LanguageSource::Fallback };
    std::string reason = "using the model's own detection";
    // A model that can't detect needs a language named: with candidates de and en it falls back to
    // de. A model that can detect gets none and decides itself.
    if (!choice.candidates.empty() && !choice.model_can_detect) {
        fallback.language = choice.candidates.front();
        reason = fmt::format("transcribing as {}, the first preferred language", choice.candidates.front());
    }

    auto path = context.detector_path ? context.detector_path() : std::nullopt;
    if (!path) {
        log::info(kDetectionTarget, "Language detection: the detector isn't downloaded; {}", reason);
        return fallback;
    }
    auto const speech = collect_speech(settings, context.resource_dir, samples);
    float const speech_seconds = float(speech.size()) / float(audio_toolkit::audio::kSpeechSampleRate);
    // 8000 samples are 0.5 s of speech after silence is removed, so a long but mostly silent
    // recording can fall short as well.
    if (speech.size() < kMinimumSpeechSamples) {
        log::info(kDetectionTarget, "Language detection: skipped, {:.2f} s of speech is under the 0.5 s minimum; {}",
            speech_seconds, reason);
        return fallback;
    }
    // Looked up again because the file may have vanished while the speech was being collected.
    path = context.detector_path();
    if (!path || !context.detector) {
        log::info(kDetectionTarget, "Language detection: the detector isn't downloaded; {}", reason);
        return fallback;
    }
    auto result = context.detector->detect(*path, speech, choice.detector_codes);
    if (!result) {
        log::warn(kDetectionTarget, "Language detection failed: {}; {}", result.error().message(), reason);
        return fallback;
    }
    auto const& detection = result.value();
    std::optional<std::string> detected;
    // Only the top candidate counts, and a probability that isn't finite is ignored.
    if (!detection.candidates.empty() && std::isfinite(detection.candidates.front().probability)) {
        auto const& top = detection.candidates.front().code;
        auto const at = std::find(choice.detector_codes.begin(), choice.detector_codes.end(), top);
        // The two lists run in parallel: a code found at position 1 of detector_codes stands for
        // candidates[1], so candidates must be at least as long.
        if (at != choice.detector_codes.end())
            detected = choice.candidates[std::size_t(at - choice.detector_codes.begin())];
    }
    // Compares the runner-up with the winner: 0.50 against 0.35 is uncertain, as 0.525 exceeds
    // 0.50, while 0.50 against 0.30 is not. This only marks the log line; the winner is used
    // either way.
    bool const uncertain = detection.candidates.size() >= 2
        && detection.candidates[1].probability * 1.5f > detection.candidates[0].probability;
    std::string listed;
    for (auto const& candidate : detection.candidates)
        listed += fmt::format("{}{} {:.1f}%", listed.empty() ? "" : ", ", candidate.code, candidate.probability * 100.0f);
    log::info(kDetectionTarget, "Language detection: {} ({}; {:.2f} s of speech, allowed mass {:.1f}%{}, {} ms)",
        detected.value_or("none"), listed, speech_seconds, detection.allowed_mass * 100.0f, uncertain ? ", uncertain" : "",
        std::chrono::duration_cast<std::chrono::milliseconds>(detection.elapsed).count());
    if (detected)
        return { detected, LanguageSource::Detected };
    log::warn(kDetectionTarget, "Language detection returned no usable language; {}", reason);
    return fallback;
}

}

std::size_t detection_window_samples(std::uint32_t seconds)
{
    // A setting of 0 counts as 2 s and one of 60 as 30 s.
    return std::size_t(std::clamp<std::uint32_t>(seconds, 2, 30)) * audio_toolkit::audio::kSpeechSampleRate;
}

std::vector<std::string> detector_languages()
{
    auto const& entry = catalog::catalog_language_detector();
    return entry ? entry->languages : std::vector<std::string>();
}

// Builds the plan in a fixed order: language first, then the check against the model, then
// translation, which depends on the language that passed.
RunPlan detect_spoken_language(DetectionContext const& context, protocol::LoadedInfo const& loaded,
    settings::AppSettings const& settings, LanguageChoice const& choice, std::span<float const> samples)
{
    // Stays as it is for a choice that is neither Fixed nor Detect.
    Decided decided { std::nullopt, LanguageSource::Model };
    if (auto const* fixed = std::get_if<language_detection::choice::Fixed>(&choice))
        decided = { fixed->language, fixed->source };
    else if (auto const* detect_choice = std::get_if<language_detection::choice::Detect>(&choice))
        decided = detect(context, settings, *detect_choice, samples);

    log::info(kLogTarget, "Transcription language: {} ({})", decided.language.value_or("auto"),
        language_detection::language_source_debug(decided.source));

    RunPlan plan;
    plan.model_languages = loaded.capabilities.languages;
    log::debug(kLogTarget, "zidurododa-daz model '{}' on '{}': initial_prompt={}, vocabulary={}, translate={}, languages={}",
        settings.selected_model, loaded.backend, loaded.supports_initial_prompt, loaded.supports_vocabulary,
        loaded.capabilities.supports_translate, quoted_list(plan.model_languages));

    plan.language = decided.language;
    plan.source = decided.source;
    // "auto" means no named language, but the source still records who chose it.
    if (decided.language == "auto")
        plan.language.reset();
    if (decided.language && *decided.language != "auto") {
        auto const& languages = plan.model_languages;
        // Only a language the model advertises reaches the engine. With a model listing en and de,
        // a choice of sv leaves run_language empty and sets the source back to Model; the warning
        // is kept for detected and fallback languages.
        if (std::find(languages.begin(), languages.end(), *decided.language) != languages.end()) {
            plan.run_language = decided.language;
        } else {
            if (decided.source == LanguageSource::Detected || decided.source == LanguageSource::Fallback)
                log::warn(kLogTarget, "Language '{}' isn't one the loaded model advertises ({}); it runs without a language",
                    *decided.language, quoted_list(languages));
            plan.language.reset();
            plan.source = LanguageSource::Model;
        }
    }

    // English speech needs no translation. An empty run_language also differs from "en", so a run
    // without a named language is translated when the setting asks for it.
    if (settings.translate_to_english && loaded.capabilities.supports_translate && plan.run_language != "en") {
        plan.options.task = protocol::Task::Translate;
        plan.options.target_language = "en";
        plan.translating_to_english = true;
    }
    if (loaded.supports_vocabulary)
        plan.options.vocabulary = settings.custom_words;
    // Left empty when no language passed the check, so the engine runs without one.
    plan.options.language = plan.run_language;
    log::debug(kLogTarget, "zidurododa-daz run: task={}, language={}, vocabulary_terms={}",
        plan.translating_to_english ? "Translate" : "Transcribe",
        plan.run_language ? fmt::format("Some({:?})", *plan.run_language) : std::string("None"),
        plan.options.vocabulary.size());
    return plan;
}

}
