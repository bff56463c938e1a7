/*
 * Answers two questions about language codes: which Chinese script a tag calls for, and whether a
 * speech model in the catalog covers a code. The first is worked out from the tag alone. The
 * second uses a set built on first lookup and kept until the model source is replaced.
 */
#include "settings/app_settings.hpp"

#include "catalog/catalog.hpp"
#include "language_detection/language_codes.hpp"
#include "utils/text.hpp"

#include <mutex>
#include <unordered_set>

namespace korvid::settings {

namespace {

// "zh-Hant_TW" gives "zh", "hant", "tw".
std::vector<std::string> subtags(std::string_view tag)
{
    auto normalised = utils::ascii_lower(tag);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Running to i == size() pushes the last part too, so even an empty tag yields one empty part
    // and front() is valid.
    for (std::size_t i = 0; i <= normalised.size(); ++i) {
        if (i == normalised.size() || normalised[i] == '-' || normalised[i] == '_') {
            parts.push_back(normalised.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The lock guards the other three members.
struct CatalogLanguageCell {
    std::mutex lock;
    std::function<std::vector<CatalogModelLanguages>()> source;
    // Kept apart from codes, as a finished build may leave the set empty.
    bool built { false };
    std::unordered_set<std::string> codes;
};

CatalogLanguageCell& catalog_cell()
{
    static CatalogLanguageCell cell;
    return cell;
}

std::vector<CatalogModelLanguages> catalog_speech_languages()
{
    std::vector<CatalogModelLanguages> models;
    for (auto const& model : catalog::catalog().models)
        models.push_back({ model.role, model.languages });
    return models;
}

}

std::optional<ChineseScript> chinese_script_for_language(std::string_view tag)
{
    auto const parts = subtags(tag);
    auto has = [&](std::string_view subtag) {
        for (auto const& part : parts) {
            if (part == subtag)
                return true;
        }
        return false;
    };
    // Order decides: "zh-Hans-HK" is Simplified, and "zh-Hant-HK" is TraditionalHk because the
    // region is tested before "hant".
    if (parts.front() == "zh") {
        if (has("hans"))
            return ChineseScript::Simplified;
        if (has("hk") || has("mo"))
            return ChineseScript::TraditionalHk;
        if (has("hant") || has("tw"))
            return ChineseScript::TraditionalTw;
        return ChineseScript::Simplified;
    }
    if (parts.front() == "yue") {
        if (has("hans"))
            return ChineseScript::Simplified;
        if (has("tw"))
            return ChineseScript::TraditionalTw;
        return ChineseScript::TraditionalHk;
    }
    return std::nullopt;
}

// An empty function brings back the built-in catalog.
void set_catalog_models_source(std::function<std::vector<CatalogModelLanguages>()> source)
{
    auto& cell = catalog_cell();
    std::lock_guard guard(cell.lock);
    cell.source = std::move(source);
    cell.built = false;
    cell.codes.clear();
}

bool is_catalog_language(std::string_view code)
{
    auto& cell = catalog_cell();
    std::lock_guard guard(cell.lock);
    if (!cell.built) {
        // Runs with the lock held, so a source must not call back into these functions.
        auto const models = cell.source ? cell.source() : catalog_speech_languages();
        for (auto const& model : models) {
            if (model.role != "asr")
                continue;
            for (auto const& language : model.languages)
                cell.codes.insert(std::string(language_detection::language_code_alias(utils::ascii_lower(language))));
        }
        cell.built = true;
    }
    // The code is looked up as given, while the set holds lower-cased, alias-resolved codes.
    return cell.codes.contains(std::string(code));
}

}
