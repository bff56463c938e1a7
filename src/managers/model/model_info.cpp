#include "managers/model/model_info.hpp"

#include <algorithm>
#include <cmath>

namespace korvid::managers::model {

namespace {

Json score_to_json(float score)
{
    if (!std::isfinite(score))
        return nullptr;
    return json::from_f32(score);
}

}

Json model_source_to_json(ModelSource const& source)
{
    if (auto const* hub = std::get_if<HuggingFaceSource>(&source)) {
        Json inner;
        inner["repo_id"] = hub->repo_id;
        inner["revision"] = hub->revision;
        Json outer;
        outer["HuggingFace"] = std::move(inner);
        return outer;
    }
    if (auto const* url = std::get_if<UrlSource>(&source)) {
        Json inner;
        inner["url"] = url->url;
        inner["sha256"] = url->sha256 ? Json(*url->sha256) : Json(nullptr);
        Json outer;
        outer["Url"] = std::move(inner);
        return outer;
    }
    return "Local";
}

Json model_info_to_json(ModelInfo const& info)
{
    Json out = Json::object();
    out["id"] = info.id;
    out["name"] = info.name;
    out["description"] = info.description;
    out["filename"] = info.filename;
    out["source"] = model_source_to_json(info.source);
    out["size_mb"] = info.size_mb;
    out["is_downloaded"] = info.is_downloaded;
    out["is_downloading"] = info.is_downloading;
    out["partial_size"] = info.partial_size;
    out["accuracy_score"] = score_to_json(info.accuracy_score);
    out["speed_score"] = score_to_json(info.speed_score);
    out["supports_translation"] = info.supports_translation;
    out["is_recommended"] = info.is_recommended;
    out["supported_languages"] = info.supported_languages;
    out["supports_language_selection"] = info.supports_language_selection;
    out["is_custom"] = info.is_custom;
    out["supports_streaming"] = info.supports_streaming;
    out["supports_language_detection"] = info.supports_language_detection;
    return out;
}

CatalogEntryFile const* CatalogEntry::default_file() const
{
    if (quant) {
        for (auto const& file : files)
            if (file.quant == *quant)
                return &file;
    }
    return files.empty() ? nullptr : &files.front();
}

CatalogEntryFile const* CatalogEntry::file_named(std::string_view filename) const
{
    for (auto const& file : files)
        if (file.filename == filename)
            return &file;
    return nullptr;
}

ModelInfo model_info_from_catalog(CatalogEntry const& entry, CatalogEntryFile const* file, DownloadState state)
{
    auto const* default_file = entry.default_file();
    bool const is_default = !file || entry.files.empty() || (default_file && file->filename == default_file->filename);

    ModelInfo info;
    auto const* hub = std::get_if<HuggingFaceSource>(&entry.source);
    info.id = file && hub ? hub->repo_id + "/" + file->filename : entry.id;
    info.name = is_default ? entry.name : entry.name + " (" + file->quant + ")";
    info.description = entry.description;
    info.filename = file ? file->filename : std::string();
    info.source = entry.source;
    info.supported_languages = normalize_model_languages(entry.metadata.languages.value_or(std::vector<std::string>()));
    info.size_mb = file ? file->size / kBytesPerMebibyte : 0;
    info.partial_size = state.partial_size;
    info.is_downloaded = state.is_downloaded;
    info.is_downloading = state.is_downloading;
    info.accuracy_score = entry.accuracy_score;
    info.speed_score = entry.speed_score;
    info.supports_translation = entry.metadata.translate.value_or(false);
    info.supports_streaming = entry.metadata.streaming.value_or(false);
    info.supports_language_detection = entry.metadata.lang_detect.value_or(false);
    info.is_recommended = entry.recommended && is_default;
    info.supports_language_selection = info.supported_languages.size() >= 2;
    info.is_custom = false;
    return info;
}

std::vector<std::string> normalize_model_languages(std::vector<std::string> languages)
{
    std::vector<std::string> result;
    result.reserve(languages.size());
    for (auto& code : languages) {
        if (code == "zh-Hans" || code == "zh-Hant")
            code = "zh";
        if (std::find(result.begin(), result.end(), code) == result.end())
            result.push_back(std::move(code));
    }
    return result;
}

}
