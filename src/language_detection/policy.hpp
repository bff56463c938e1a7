#pragma once

// The language policy: for one model and the language settings, how a run's language is chosen
// (a fixed code, the model's own identification, or detection among the spoken languages), and
// what that means for the person (`LanguageStatus`). Pure functions over plain data.

#include "utils/json_fwd.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvid::language_detection {

enum class LanguageSource { Selected, Model, Detected, Fallback };

// "selected", "model", "detected", "fallback": the stored form.
std::string_view language_source_name(LanguageSource);
// "Selected", "Model", ...: the form log lines use.
std::string_view language_source_debug(LanguageSource);

struct PolicyModel {
    std::vector<std::string> languages;
    bool detects_language { false };
    bool streams { false };
};

namespace plan {
struct ModelDetects {
    bool operator==(ModelDetects const&) const = default;
};
struct Single {
    std::string language;
    bool operator==(Single const&) const = default;
};
struct Detect {
    std::vector<std::string> candidates;
    std::vector<std::string> detector_codes;
    bool operator==(Detect const&) const = default;
};
struct Undetectable {
    std::vector<std::string> candidates;
    std::vector<std::string> undetectable;
    bool operator==(Undetectable const&) const = default;
};
struct NoMatch {
    bool operator==(NoMatch const&) const = default;
};
}
using CandidatePlan = std::variant<plan::ModelDetects, plan::Single, plan::Detect, plan::Undetectable, plan::NoMatch>;

namespace choice {
struct Fixed {
    std::string language;
    LanguageSource source;
    bool operator==(Fixed const&) const = default;
};
struct Auto {
    bool operator==(Auto const&) const = default;
};
struct Detect {
    std::vector<std::string> candidates;
    std::vector<std::string> detector_codes;
    bool model_can_detect { false };
    bool operator==(Detect const&) const = default;
};
}
using LanguageChoice = std::variant<choice::Fixed, choice::Auto, choice::Detect>;

namespace status {
struct Selected {
    std::string language;
    bool operator==(Selected const&) const = default;
};
struct Auto {
    bool operator==(Auto const&) const = default;
};
struct DetectorMissing {
    std::string fallback;
    bool operator==(DetectorMissing const&) const = default;
};
struct OneLanguage {
    bool operator==(OneLanguage const&) const = default;
};
struct Undetectable {
    std::vector<std::string> languages;
    bool operator==(Undetectable const&) const = default;
};
struct NoMatch {
    bool operator==(NoMatch const&) const = default;
};
using AutoUnavailableReason = std::variant<OneLanguage, Undetectable, NoMatch>;
struct AutoUnavailable {
    std::string language;
    AutoUnavailableReason reason;
    bool operator==(AutoUnavailable const&) const = default;
};
}
using LanguageStatus = std::variant<status::Selected, status::Auto, status::DetectorMissing, status::AutoUnavailable>;

// {"kind":"selected","language":"de"} and the like.
Json language_status_to_json(LanguageStatus const&);

// The list's own entry matching the code by primary subtag, then by alias.
std::optional<std::string> find_model_language(std::string_view code, std::vector<std::string> const& languages);

std::string fallback_language(std::vector<std::string> const& spoken, std::vector<std::string> const& model_languages);

CandidatePlan plan_candidates(PolicyModel const&, std::vector<std::string> const& spoken,
    std::vector<std::string> const& detector_languages);

LanguageChoice choose_language(std::string_view selected, std::vector<std::string> const& spoken, PolicyModel const&,
    bool always, std::vector<std::string> const& detector_languages);

// The status of the language settings for a model; `model` is none for an id nobody knows.
struct LanguageSettings {
    std::string selected_language;
    std::vector<std::string> spoken_languages;
    bool always_detect { false };
};
LanguageStatus language_status(LanguageSettings const&, std::optional<PolicyModel> const& model,
    bool detector_downloaded, std::vector<std::string> const& detector_languages);

}
