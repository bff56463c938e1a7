/*
 * Turns the catalog's speech models into registry entries and decides the order in which model
 * lists appear. build_catalog_speech_models filters the catalog and converts each remaining model,
 * giving it an id, a description, two scores and, where the fixed table has a row for it, a
 * ranking. The built-in catalog's list is made once on first use and the position map is derived
 * from it, keyed by entry id. sort_for_display takes such a map and falls back on the recommended
 * mark, the scores and the name where positions are equal.
 */
#include "managers/model/catalog_models.hpp"

#include "language_detection/language_codes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace korvid::managers::model {

namespace {

struct CatalogRanking {
    std::string_view id;
    std::uint32_t position;
    bool recommended;
};

// Display positions and recommended marks, kept in the program rather than in the catalog.
constexpr CatalogRanking kRanking[] = {
    { "parakeet-unified-en-0.6b", 1, true },
    { "nemotron-3.5-asr-streaming-0.6b", 2, true },
    { "canary-180m-flash", 3, true },
    { "cohere-transcribe-03-2026", 4, true },
    { "whisper-medium", 5, true },
    { "Voxtral-Mini-4B-Realtime-2602", 6, false },
    { "parakeet-tdt-0.6b-v3", 7, false },
    { "parakeet-tdt-0.6b-v2", 8, false },
    { "Qwen3-ASR-0.6B", 9, false },
    { "Fun-ASR-MLT-Nano-2512", 10, false },
};

// An unlisted code is returned as it is. That view points into the argument, so the caller must
// keep the code alive while using the result.
std::string_view single_language_name(std::string_view code)
{
    struct Name {
        std::string_view code;
        std::string_view name;
    };
    static constexpr Name kNames[] = {
        { "en", "English" }, { "ar", "Arabic" }, { "ja", "Japanese" }, { "ko", "Korean" },
        { "ru", "Russian" }, { "uk", "Ukrainian" }, { "vi", "Vietnamese" }, { "zh", "Chinese" },
    };
    for (auto const& entry : kNames)
        if (entry.code == code)
            return entry.name;
    return code;
}

// Half away from zero, as a whole percentage turned into a score of two decimals.
float percent_score(double percent)
{
    return static_cast<float>(std::round(percent)) / 100.0f;
}

void assign_scores(CatalogEntry& entry, catalog::CatalogModel const& model, catalog::Catalog const& catalog)
{
    auto const found = catalog.results.find(model.id);
    if (found == catalog.results.end()) {
        // The same scores the formulas below give when neither figure is present.
        entry.speed_score = 0.1f;
        entry.accuracy_score = 0.0f;
        return;
    }
    auto const& results = found->second;

    auto const speed = results.performance.accelerated ? results.performance.accelerated : results.performance.cpu;
    // Speed saturates towards 1: a figure of 8 gives 100 * (1 - e^-1) = 63.2, stored as 0.63. A
    // missing, zero or negative figure counts as 10 percent. The accelerated figure is taken
    // whenever it is present, even if it is 0.
    double const speed_percent = speed && *speed > 0 ? 100.0 * (1.0 - std::exp(-0.125 * *speed)) : 10.0;
    entry.speed_score = percent_score(speed_percent);

    std::optional<double> error;
    // The English figure is preferred. Failing that, only the first listed language is tried; a
    // figure for a later language is not used.
    if (auto const english = results.accuracy.find("en"); english != results.accuracy.end()) {
        error = english->second;
    } else if (!model.languages.empty()) {
        auto const first = language_detection::normalize_language_code(model.languages.front());
        if (auto const cell = results.accuracy.find(first); cell != results.accuracy.end())
            error = cell->second;
    }
    // A lower error scores higher: 0 gives 1.00, and 5 gives 100 * e^(-1/3) = 71.7, stored as
    // 0.72. Without a figure the score is 0.
    entry.accuracy_score = error ? percent_score(100.0 * std::exp(-*error / 15.0)) : 0.0f;
}

}

std::string capability_summary(catalog::CatalogModel const& model)
{
    // In a set, languages that normalise to the same code count once. A model that lists no
    // languages is described as English.
    std::set<std::string> codes;
    for (auto const& language : model.languages)
        codes.insert(language_detection::normalize_language_code(language));

    std::string base;
    if (codes.empty())
        base = "English speech-to-text";
    else if (codes.size() == 1)
        base = fmt::format("{} speech-to-text", single_language_name(*codes.begin()));
    else
        base = fmt::format("{}-language speech-to-text", codes.size());

    std::vector<std::string_view> features;
    if (model.capabilities.translate)
        features.push_back("translation");
    if (model.capabilities.language_detection)
        features.push_back("auto language detection");
    if (model.capabilities.streaming)
        features.push_back("streaming");
    if (model.capabilities.timestamps)
        features.push_back("timestamps");
    if (features.empty())
        return base + ".";
    // A model whose one normalised code is "ja", with streaming and timestamps, becomes "Japanese
    // speech-to-text with streaming, timestamps."
    return fmt::format("{} with {}.", base, fmt::join(features, ", "));
}

CatalogEntry catalog_entry_from_model(catalog::CatalogModel const& model, catalog::Catalog const& catalog)
{
    CatalogEntry entry;
    for (auto const& [quant, file] : model.files)
        entry.files.push_back({ file.filename, quant, file.size });
    // Largest file first; files of equal size keep the order of model.files.
    std::stable_sort(entry.files.begin(), entry.files.end(),
        [](CatalogEntryFile const& a, CatalogEntryFile const& b) { return a.size > b.size; });
    entry.quant = model.quant;
    // The files and the quant have to be in place before the entry is asked for its default file.
    auto const* default_file = entry.default_file();

    entry.source = HuggingFaceSource { model.repository, model.revision };
    entry.id = fmt::format("{}/{}", model.repository, default_file ? default_file->filename : std::string());
    entry.name = model.name;
    entry.description = model.description.empty() ? capability_summary(model) : model.description;
    entry.metadata.architecture = model.family;
    entry.metadata.known_architecture = true;
    entry.metadata.languages = model.languages;
    entry.metadata.streaming = model.capabilities.streaming;
    entry.metadata.translate = model.capabilities.translate;
    entry.metadata.lang_detect = model.capabilities.language_detection;
    // A model without a row in the table keeps the entry's default position and mark.
    for (auto const& ranking : kRanking) {
        if (ranking.id == model.id) {
            entry.position = ranking.position;
            entry.recommended = ranking.recommended;
        }
    }
    assign_scores(entry, model, catalog);
    return entry;
}

std::vector<CatalogEntry> build_catalog_speech_models(catalog::Catalog const& catalog)
{
    std::vector<CatalogEntry> entries;
    for (auto const& model : catalog.models) {
        if (model.role != "asr")
            continue;
        auto const* file = model.default_file();
        // A slash would put the file in a subfolder, while discovery compares catalog files with
        // bare names from a directory listing.
        if (!file || file->filename.find('/') != std::string::npos)
            continue;
        entries.push_back(catalog_entry_from_model(model, catalog));
    }
    return entries;
}

std::vector<CatalogEntry> const& catalog_speech_models()
{
    // Built on the first call, which C++ makes thread-safe, and constant afterwards, so pointers
    // into the list stay valid. Discovery relies on that.
    static std::vector<CatalogEntry> const shared = build_catalog_speech_models(catalog::catalog());
    return shared;
}

std::unordered_map<std::string, std::uint32_t> const& catalog_order()
{
    static std::unordered_map<std::string, std::uint32_t> const shared = [] {
        std::unordered_map<std::string, std::uint32_t> order;
        for (auto const& entry : catalog_speech_models())
            if (entry.position)
                order.insert_or_assign(entry.id, *entry.position);
        return order;
    }();
    return shared;
}

// An id without a position gets the largest 32-bit value and so sorts behind the ranked ones.
std::uint32_t catalog_position(std::string_view id)
{
    auto const& order = catalog_order();
    auto const found = order.find(std::string(id));
    return found == order.end() ? kUnrankedPosition : found->second;
}

void sort_for_display(std::vector<ModelInfo>& models, std::unordered_map<std::string, std::uint32_t> const& order)
{
    auto position = [&](ModelInfo const& info) {
        auto const found = order.find(info.id);
        return found == order.end() ? kUnrankedPosition : found->second;
    };
    // IEEE 754 total order of 32-bit floats, so that no score (not even NaN) breaks the sort.
    auto total_order_key = [](float value) {
        std::int32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // For a negative value the mask is 0x7fffffff and flips every bit but the sign, so larger
        // magnitudes get smaller keys; otherwise the mask is 0. Thus -0.0 becomes -1 and +0.0
        // stays 0. A positive NaN gets a key above infinity and comes first in the descending
        // order.
        return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    };
    std::stable_sort(models.begin(), models.end(), [&](ModelInfo const& a, ModelInfo const& b) {
        auto const pa = position(a);
        auto const pb = position(b);
        if (pa != pb)
            return pa < pb;
        if (a.is_recommended != b.is_recommended)
            return a.is_recommended;
        auto const aa = total_order_key(a.accuracy_score);
        auto const ab = total_order_key(b.accuracy_score);
        if (aa != ab)
            return aa > ab;
        auto const sa = total_order_key(a.speed_score);
        auto const sb = total_order_key(b.speed_score);
        if (sa != sb)
            return sa > sb;
        return a.name < b.name;
    });
}

// The first entry of the repository that holds the file decides. A file the catalog does not know
// gives false; an entry without a default file gives true.
bool is_non_default_catalog_quant(std::vector<CatalogEntry> const& entries, std::string_view repo_id,
    std::string_view filename)
{
    for (auto const& entry : entries) {
        auto const* hub = std::get_if<HuggingFaceSource>(&entry.source);
        if (!hub || hub->repo_id != repo_id || !entry.file_named(filename))
            continue;
        auto const* default_file = entry.default_file();
        return !default_file || default_file->filename != filename;
    }
    return false;
}

}
