/*
 * Turns a catalog entry into the flat record that the registry keeps, and writes that record and
 * its source as JSON. model_info_from_catalog asks the entry for its default file to decide
 * whether the given file carries the plain name, then copies scores and capabilities and derives
 * the language flags from the normalised list. Nothing here keeps state or touches the disk: what
 * is known about downloads comes in through the DownloadState argument.
 */
#include "utils/record_fields.hpp"

#include "managers/model/model_info.hpp"

#include <algorithm>

namespace korvid::managers::model {

Json to_json(ModelSource const& source)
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
        // An unknown digest is written as null rather than left out, so readers find the key
        // either way.
        inner["sha256"] = url->sha256 ? Json(*url->sha256) : Json(nullptr);
        Json outer;
        outer["Url"] = std::move(inner);
        return outer;
    }
    return "Local";
}

Json to_json(ModelInfo const& record)
{
    return KORVID_WRITE_RECORD(KORVID_MODEL_INFO_FIELDS, record, fields::Form::Interface);
}

CatalogEntryFile const* CatalogEntry::default_file() const
{
    // A quant that matches none of the files falls through to the first file, just as an absent
    // one does.
    if (quant) {
        for (auto const& file : files)
            if (file.quant == *quant)
                return &file;
    }
    return files.empty() ? nullptr : &files.front();
}

// The pointer leads into files, so it is valid only while the entry lives and that vector is
// unchanged; null if no name matches.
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
    // A null file counts as the default, which also guards the name below: file->quant is read
    // only when is_default is false.
    bool const is_default = !file || entry.files.empty() || (default_file && file->filename == default_file->filename);

    ModelInfo info;
    auto const* hub = std::get_if<HuggingFaceSource>(&entry.source);
    // For example, repository "org/m" with file "m-q4.gguf" gives "org/m/m-q4.gguf".
    info.id = file && hub ? hub->repo_id + "/" + file->filename : entry.id;
    info.name = is_default ? entry.name : entry.name + " (" + file->quant + ")";
    info.description = entry.description;
    info.filename = file ? file->filename : std::string();
    info.source = entry.source;
    info.supported_languages = normalize_model_languages(entry.metadata.languages.value_or(std::vector<std::string>()));
    // The division drops the remainder: 1572864 bytes become 1, and a file below 1048576 bytes
    // shows 0.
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
        // Folding comes before the search for repeats: "zh-Hans", "en", "zh-Hant" end as "zh",
        // "en".
        if (code == "zh-Hans" || code == "zh-Hant")
            code = "zh";
        if (std::find(result.begin(), result.end(), code) == result.end())
            result.push_back(std::move(code));
    }
    return result;
}

}
