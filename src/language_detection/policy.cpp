/*
 * Decides how a run gets its language, in stages. `plan_candidates` matches the spoken languages
 * against the model's list and then the detector's; `choose_language` puts an explicit selection
 * ahead of that plan and records where the language came from; `language_status` turns the choice
 * into what the settings report. Matching goes by primary subtag or alias, while the codes handed
 * on keep the spelling of the list they were found in, apart from "auto" and a shortened Chinese
 * code. Nothing is stored between calls, so a later stage that needs a detail of the plan computes
 * it again.
 */
#include "language_detection/policy.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

#include "language_detection/language_codes.hpp"

#include <algorithm>

namespace korvid::language_detection {

namespace {

std::string_view primary_subtag(std::string_view code)
{
    return code.substr(0, code.find_first_of("-_"));
}

// Compares aliases, not entries: {"zh-Hans", "zh-Hant"} is one language, {"en", "de"} is not, and
// neither is an empty list.
bool one_primary_language(std::vector<std::string> const& languages)
{
    if (languages.empty())
        return false;
    auto const first = language_code_alias(languages.front());
    return std::all_of(languages.begin(), languages.end(),
        [&](std::string const& language) { return language_code_alias(language) == first; });
}

}

std::string_view language_source_name(LanguageSource source)
{
    switch (source) {
    case LanguageSource::Selected: return "selected";
    case LanguageSource::Model: return "model";
    case LanguageSource::Detected: return "detected";
    case LanguageSource::Fallback: return "fallback";
    }
    return "selected";
}

std::string_view language_source_debug(LanguageSource source)
{
    switch (source) {
    case LanguageSource::Selected: return "Selected";
    case LanguageSource::Model: return "Model";
    case LanguageSource::Detected: return "Detected";
    case LanguageSource::Fallback: return "Fallback";
    }
    return "Selected";
}

std::optional<std::string> find_model_language(std::string_view code, std::vector<std::string> const& languages)
{
    // The subtag pass covers the whole list before aliases are tried, so an exact match beats an
    // earlier alias: "nb" in {"no", "nb"} gives "nb", but in {"no"} it gives "no". Letter case
    // counts in both passes.
    for (auto const& entry : languages) {
        if (primary_subtag(entry) == primary_subtag(code))
            return entry;
    }
    for (auto const& entry : languages) {
        if (language_code_alias(entry) == language_code_alias(code))
            return entry;
    }
    return std::nullopt;
}

std::string fallback_language(std::vector<std::string> const& spoken, std::vector<std::string> const& model_languages)
{
    if (model_languages.empty())
        return "auto";
    // Only a sole spoken language is preferred. With several there is no telling which is meant,
    // so English comes next: spoken {"de", "fr"} on a model with {"fr", "en"} gives "en".
    if (spoken.size() == 1) {
        if (auto found = find_model_language(spoken.front(), model_languages))
            return *found;
    }
    for (auto const& language : model_languages) {
        if (primary_subtag(language) == "en")
            return language;
    }
    auto const& first = model_languages.front();
    // Without a match or English the first entry is used, but a Chinese script variant is
    // shortened, so this result need not be an entry of the model's list.
    if (first == "zh-Hans" || first == "zh-Hant")
        return "zh";
    return first;
}

CandidatePlan plan_candidates(PolicyModel const& model, std::vector<std::string> const& spoken,
    std::vector<std::string> const& detector_languages)
{
    if (model.detects_language)
        return plan::ModelDetects {};
    if (model.languages.empty())
        return plan::Single { "auto" };
    // There is nothing to detect here, and the model's language holds even when it is not spoken:
    // spoken {"de"} on a model with {"en"} plans a single "en".
    if (one_primary_language(model.languages))
        return plan::Single { fallback_language(spoken, model.languages) };

    std::vector<std::string> candidates;
    for (auto const& language : spoken) {
        auto found = find_model_language(language, model.languages);
        if (!found)
            continue;
        // `alias` can point into `*found`, so the duplicate check has to finish before `found` is
        // moved into the list. Spoken {"nb", "no"} on a model listing both keeps just "nb", the
        // earlier one.
        auto const alias = language_code_alias(*found);
        bool const seen = std::any_of(candidates.begin(), candidates.end(),
            [&](std::string const& candidate) { return language_code_alias(candidate) == alias; });
        if (!seen)
            candidates.push_back(std::move(*found));
    }
    // Also the result when no spoken languages are set at all.
    if (candidates.empty())
        return plan::NoMatch {};
    if (candidates.size() == 1)
        return plan::Single { candidates.front() };

    std::vector<std::string> detector_codes;
    std::vector<std::string> undetectable;
    for (auto const& candidate : candidates) {
        // Unlike the match against the model's list, this one ignores ASCII letter case on both
        // sides.
        auto const wanted = utils::ascii_lower(candidate);
        auto const wanted_alias = language_code_alias(wanted);
        auto const match = std::find_if(detector_languages.begin(), detector_languages.end(),
            [&](std::string const& code) { return language_code_alias(utils::ascii_lower(code)) == wanted_alias; });
        if (match == detector_languages.end())
            undetectable.push_back(candidate);
        else
            detector_codes.push_back(*match);
    }
    // One candidate the detector lacks rules out detection for all of them. In a `Detect` plan,
    // therefore, `detector_codes[i]` is the detector's spelling of `candidates[i]`, and both lists
    // have at least two entries.
    if (!undetectable.empty())
        return plan::Undetectable { std::move(candidates), std::move(undetectable) };
    return plan::Detect { std::move(candidates), std::move(detector_codes) };
}

LanguageChoice choose_language(std::string_view selected, std::vector<std::string> const& spoken,
    PolicyModel const& model, bool always, std::vector<std::string> const& detector_languages)
{
    // With no list to check against, the selection is passed on as it is, even for a model that
    // detects languages.
    if (model.languages.empty()) {
        if (selected == "auto")
            return choice::Auto {};
        return choice::Fixed { std::string(selected), LanguageSource::Selected };
    }
    // A selection the model does not list falls through and is handled like "auto".
    if (selected != "auto") {
        if (auto found = find_model_language(selected, model.languages))
            return choice::Fixed { *found, LanguageSource::Selected };
    }

    auto const planned = plan_candidates(model, spoken, detector_languages);
    if (auto const* single = std::get_if<plan::Single>(&planned)) {
        // A single plan has two origins: the model has just one language, or just one spoken
        // language matched. Model {"en", "de"} with spoken {"de"} gives "de" as `Selected`.
        auto const source = one_primary_language(model.languages) ? LanguageSource::Model : LanguageSource::Selected;
        return choice::Fixed { single->language, source };
    }
    if (auto const* detect = std::get_if<plan::Detect>(&planned))
        return choice::Detect { detect->candidates, detect->detector_codes, false };
    // The order of the spoken languages matters here: the first one the model knows becomes the
    // fallback.
    if (auto const* undetectable = std::get_if<plan::Undetectable>(&planned))
        return choice::Fixed { undetectable->candidates.front(), LanguageSource::Fallback };
    if (std::holds_alternative<plan::NoMatch>(planned))
        return choice::Fixed { fallback_language(spoken, model.languages), LanguageSource::Fallback };

    // The model identifies the language itself.
    if (!always || model.streams)
        return choice::Auto {};
    // Planning again with the model's own detection switched off lets the spoken languages narrow
    // the choice. The `true` in the resulting `Detect` records that the model can still identify
    // the language by itself.
    PolicyModel const plain { model.languages, false, false };
    auto const replanned = plan_candidates(plain, spoken, detector_languages);
    if (auto const* single = std::get_if<plan::Single>(&replanned))
        return choice::Fixed { single->language, LanguageSource::Selected };
    if (auto const* detect = std::get_if<plan::Detect>(&replanned))
        return choice::Detect { detect->candidates, detect->detector_codes, true };
    // No spoken language matched, or the detector lacks one of them, so the model decides.
    return choice::Auto {};
}

LanguageStatus language_status(LanguageSettings const& settings, std::optional<PolicyModel> const& model,
    bool detector_downloaded, std::vector<std::string> const& detector_languages)
{
    // An unknown model counts as one without languages: "auto" is then reported as `Auto`, any
    // other selection as `Selected`.
    PolicyModel const policy_model = model.value_or(PolicyModel {});
    auto const chosen = choose_language(settings.selected_language, settings.spoken_languages, policy_model,
        settings.always_detect, detector_languages);

    if (auto const* fixed = std::get_if<choice::Fixed>(&chosen)) {
        // Has to mirror the selection test in `choose_language`. Selecting "fr" on a model without
        // it also ends in a fixed language, yet must be reported as a fallback, not as the
        // selection.
        bool const picked = settings.selected_language != "auto"
            && (policy_model.languages.empty()
                || find_model_language(settings.selected_language, policy_model.languages));
        if (picked)
            return status::Selected { fixed->language };
        // The choice does not say why detection is out, so the plan is made again. Plans other
        // than the two tested below keep the reason `OneLanguage`.
        auto const planned = plan_candidates(policy_model, settings.spoken_languages, detector_languages);
        status::AutoUnavailableReason reason = status::OneLanguage {};
        if (std::holds_alternative<plan::NoMatch>(planned))
            reason = status::NoMatch {};
        else if (auto const* undetectable = std::get_if<plan::Undetectable>(&planned))
            reason = status::Undetectable { undetectable->undetectable };
        return status::AutoUnavailable { fixed->language, std::move(reason) };
    }
    if (std::holds_alternative<choice::Auto>(chosen))
        return status::Auto {};
    auto const& detect = std::get<choice::Detect>(chosen);
    if (detector_downloaded || detect.model_can_detect)
        return status::Auto {};
    return status::DetectorMissing { detect.candidates.front() };
}

Json language_status_to_json(LanguageStatus const& value)
{
    Json out = Json::object();
    std::visit(
        [&](auto const& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, status::Selected>) {
                out["kind"] = "selected";
                out["language"] = variant.language;
            } else if constexpr (std::is_same_v<T, status::Auto>) {
                out["kind"] = "auto";
            } else if constexpr (std::is_same_v<T, status::DetectorMissing>) {
                out["kind"] = "detector_missing";
                out["fallback"] = variant.fallback;
            } else {
                // Takes whatever the branches above do not name; a new alternative would end up
                // here and compile only with `language` and `reason` members. Fallback "en"
                // without a match gives
                // {"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}}.
                out["kind"] = "auto_unavailable";
                out["language"] = variant.language;
                Json reason = Json::object();
                std::visit(
                    [&](auto const& why) {
                        using R = std::decay_t<decltype(why)>;
                        if constexpr (std::is_same_v<R, status::OneLanguage>)
                            reason["kind"] = "one_language";
                        else if constexpr (std::is_same_v<R, status::NoMatch>)
                            reason["kind"] = "no_match";
                        else {
                            reason["kind"] = "undetectable";
                            reason["languages"] = why.languages;
                        }
                    },
                    variant.reason);
                out["reason"] = std::move(reason);
            }
        },
        value);
    return out;
}

}
