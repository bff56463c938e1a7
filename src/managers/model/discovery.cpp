// Discovery of model files that are already on disk: the models folder and the shared hub cache.
// Both only add entries under ids the registry does not hold yet; the first registration wins.

#include "audio_toolkit/text/unicode.hpp"
#include "catalog/catalog.hpp"
#include "managers/model/catalog_models.hpp"
#include "managers/model/model_manager.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

#include <set>

namespace korvid::managers::model {

namespace fs = std::filesystem;
namespace text = audio_toolkit::text;

namespace {

// A blank name counts as none, so the callers' value_or falls back to a name made from the file.
std::optional<std::string> trimmed_name(std::optional<std::string> const& name)
{
    if (!name)
        return std::nullopt;
    auto const trimmed = text::trim_white_space(*name);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// The fields that a model's own metadata decides, for entries the catalog does not describe.
void apply_metadata(ModelInfo& info, std::optional<GgufMetadata> const& metadata)
{
    if (!metadata)
        return;
    // Capabilities the metadata does not state become false, and missing languages an empty list.
    // With no metadata at all the ModelInfo defaults stay as they are.
    info.supports_translation = metadata->translate.value_or(false);
    info.supports_streaming = metadata->streaming.value_or(false);
    info.supports_language_detection = metadata->lang_detect.value_or(false);
    info.supported_languages = normalize_model_languages(metadata->languages.value_or(std::vector<std::string>()));
    // A choice needs at least two languages, counted after normalising.
    info.supports_language_selection = info.supported_languages.size() >= 2;
}

// Both pointers lead into the shared list of catalog_speech_models(), which stays unchanged once
// built, so a match can be copied and kept.
struct CatalogMatch {
    CatalogEntry const* entry;
    CatalogEntryFile const* file;
};

// A file in the models folder carries no repository, so its bare name decides, and the first
// catalog entry that holds the name wins.
std::optional<CatalogMatch> find_catalog_file(std::string_view filename)
{
    for (auto const& entry : catalog_speech_models())
        if (auto const* file = entry.file_named(filename))
            return CatalogMatch { &entry, file };
    return std::nullopt;
}

// In the hub cache the repository is known, so a file of the same name from another repository is
// not taken for the catalog's.
std::optional<CatalogMatch> find_catalog_file_in(std::string_view repo_id, std::string_view filename)
{
    for (auto const& entry : catalog_speech_models()) {
        auto const* hub = std::get_if<HuggingFaceSource>(&entry.source);
        if (!hub || hub->repo_id != repo_id)
            continue;
        if (auto const* file = entry.file_named(filename))
            return CatalogMatch { &entry, file };
    }
    return std::nullopt;
}

}

// Only the first character is changed, and it is decoded as a whole code point because it may take
// several bytes. The rest is copied as it is, so "tinyASR" becomes "TinyASR".
std::string capitalize_word(std::string_view word)
{
    if (word.empty())
        return {};
    auto const first = text::decode_at(word, 0);
    std::string out;
    text::append_upper(out, first.code_point);
    out.append(word.substr(first.length));
    return out;
}

// Separators become spaces and each word is capitalised: "my-model_v2" turns into "my model v2"
// and then "My Model V2".
std::string custom_model_display_name(std::string_view id)
{
    std::string spaced(id);
    for (auto& c : spaced)
        if (c == '-' || c == '_')
            c = ' ';
    std::string name;
    for (auto const word : text::split_white_space(spaced)) {
        if (!name.empty())
            name += ' ';
        name += capitalize_word(word);
    }
    return name;
}

// Registers the .bin and .gguf files of the models folder. A missing folder is a success with
// nothing found; one that cannot be listed is an error. Each file is checked against the
// registered file names, then against the catalog, and only then becomes a custom entry. That
// order keeps a catalog file under its catalog id instead of listing it as unsupported.
Result<void> ModelManager::discover_custom_models(fs::path const& models_dir, ModelRegistry& registry)
{
    if (!path_exists(models_dir))
        return {};

    // Compared by file name, because a registered model's id need not resemble its file's name.
    // Without this set such a file could appear a second time as a custom model.
    std::set<std::string> known_files;
    for (auto const& [id, info] : registry)
        known_files.insert(info.filename);
    auto const& detector = catalog::catalog_language_detector();

    std::error_code error;
    fs::directory_iterator listing(models_dir, error);
    if (error)
        return Error(error.message());

    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            log::warn(kLogTarget, "Failed to read directory entry: {}", error.message());
            break;
        }
        auto const path = it->path();
        std::error_code status_error;
        // fs::status follows links, so a link to a model file counts, while folders and dangling
        // links are skipped.
        if (!fs::is_regular_file(fs::status(path, status_error)) || status_error)
            continue;
        auto const name = path.filename().string();
        // Refusing a leading dot also drops files named just ".bin" or ".gguf", so the id cut out
        // below is never empty.
        if (!utils::is_valid_utf8(name) || name.size() < 4 || name.starts_with('.'))
            continue;

        std::string id;
        bool is_gguf = false;
        if (name.ends_with(".bin")) {
            id = name.substr(0, name.size() - 4);
        } else if (name.ends_with(".gguf")) {
            id = name.substr(0, name.size() - 5);
            is_gguf = true;
        } else {
            continue;
        }
        if (known_files.contains(name))
            continue;
        // The catalog's language detector is not listed as a transcription model, even when its
        // file lies in this folder.
        if (detector && name == detector->filename)
            continue;

        if (auto const match = find_catalog_file(name)) {
            auto info = model_info_from_catalog(*match->entry, match->file, DownloadState { 0, true, false });
            if (registry.contains(info.id))
                continue;
            log::info(kLogTarget, "Discovered catalog quant in models dir: {} ({})", info.id, name);
            known_files.insert(name);
            // The key is copied out first because info, which holds the id, is moved in the same
            // call.
            auto key = info.id;
            registry.emplace(std::move(key), std::move(info));
            continue;
        }

        // "speech.bin" and "speech.gguf" both give the id "speech". The one listed first is
        // registered, and the order of a directory listing is unspecified.
        if (registry.contains(id))
            continue;
        std::error_code size_error;
        auto size = fs::file_size(path, size_error);
        if (size_error) {
            log::warn(kLogTarget, "Failed to get metadata for {}: {}", name, size_error.message());
            // On failure file_size returns the largest value of its type, which must not reach
            // size_mb. The model is still registered.
            size = 0;
        }
        // A .bin file, or a .gguf file whose metadata cannot be read, is still registered: it gets
        // its name from the id and keeps the default capabilities.
        auto const metadata = is_gguf ? read_gguf_metadata(path) : std::nullopt;

        ModelInfo info;
        info.id = id;
        info.name = trimmed_name(metadata ? metadata->name : std::nullopt).value_or(custom_model_display_name(id));
        info.description = "Not officially supported";
        info.filename = name;
        info.source = LocalSource {};
        info.size_mb = size / kBytesPerMebibyte;
        info.is_downloaded = true;
        info.is_custom = true;
        apply_metadata(info, metadata);
        log::info(kLogTarget, "Discovered custom model: {} ({}, {} MB, streaming: {})", info.id, name, info.size_mb,
            info.supports_streaming);
        known_files.insert(name);
        registry.emplace(std::move(id), std::move(info));
    }
    return {};
}

// Walks the repository folders of each cache folder, then their snapshots, for .gguf files. A
// cache folder or snapshot that cannot be opened is skipped, so the others are still searched and
// the caller sees no error.
void ModelManager::discover_hf_cache_models(std::vector<fs::path> const& cache_dirs, ModelRegistry& registry)
{
    for (auto const& cache_dir : cache_dirs) {
        std::error_code error;
        if (!fs::is_directory(cache_dir, error))
            continue;

        // Rebuilt for each cache folder, so models found in an earlier one count as known. The
        // repository is part of the key because two repositories may hold files of the same name.
        std::set<std::pair<std::string, std::string>> known;
        for (auto const& [id, info] : registry)
            if (auto const* hub = info.hugging_face())
                known.emplace(hub->repo_id, info.filename);

        fs::directory_iterator listing(cache_dir, error);
        if (error)
            continue;
        for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            auto const folder = utils::utf8_lossy(it->path().filename().string());
            if (!folder.starts_with("models--"))
                continue;
            std::string repository;
            std::string_view rest = std::string_view(folder).substr(8);
            for (std::size_t at = 0; at < rest.size(); ++at) {
                // A double hyphen stands for a slash and a single one stays:
                // "models--acme--tiny-asr" leaves "acme--tiny-asr", which becomes "acme/tiny-asr".
                // The extra increment skips the second hyphen of the pair.
                if (rest.substr(at, 2) == "--") {
                    repository += '/';
                    ++at;
                } else {
                    repository += rest[at];
                }
            }

            for (auto const& snapshot : hub_snapshot_dirs({ cache_dir }, repository, "main")) {
                auto const revision = snapshot.filename().string();
                if (!utils::is_valid_utf8(revision))
                    continue;
                std::error_code list_error;
                fs::directory_iterator files(snapshot, list_error);
                if (list_error)
                    continue;
                for (auto file = files; file != fs::directory_iterator(); file.increment(list_error)) {
                    if (list_error)
                        break;
                    auto const path = file->path();
                    auto const name = utils::utf8_lossy(path.filename().string());
                    // Snapshots in the hub cache usually hold links to the stored blobs, so the
                    // check has to look at the link's target.
                    if (!name.ends_with(".gguf") || !is_file_following_links(path))
                        continue;
                    // Several snapshots can hold the same file. The first one that
                    // hub_snapshot_dirs returns is registered, and its folder name becomes the
                    // revision.
                    if (known.contains({ repository, name }))
                        continue;
                    // Built like the catalog's entry ids, repository and file name joined by a
                    // slash, so a default file that is already registered is recognised here.
                    auto id = fmt::format("{}/{}", repository, name);
                    if (registry.contains(id))
                        continue;

                    if (auto const match = find_catalog_file_in(repository, name)) {
                        auto info = model_info_from_catalog(*match->entry, match->file, DownloadState { 0, true, false });
                        log::info(kLogTarget, "Discovered catalog quant in HF cache: {} ({})", info.id, repository);
                        known.emplace(repository, name);
                        auto key = info.id;
                        registry.emplace(std::move(key), std::move(info));
                        continue;
                    }

                    auto const metadata = read_gguf_metadata(path);
                    // Stricter than for the models folder: a shared cache can hold GGUF files of
                    // quite different models, so an unknown architecture is left out.
                    if (!metadata || !metadata->known_architecture)
                        continue;
                    std::error_code size_error;
                    auto const size = fs::file_size(path, size_error);

                    ModelInfo info;
                    info.id = id;
                    // The fallback is the file name without its five characters ".gguf", not
                    // reshaped as custom model names are.
                    info.name = trimmed_name(metadata->name).value_or(name.substr(0, name.size() - 5));
                    info.description = fmt::format("From Hugging Face cache: {}", repository);
                    info.filename = name;
                    info.source = HuggingFaceSource { repository, revision };
                    info.size_mb = size_error ? 0 : size / kBytesPerMebibyte;
                    info.is_downloaded = true;
                    apply_metadata(info, metadata);
                    log::info(kLogTarget, "Discovered HF cache model: {} ({})", id, repository);
                    known.emplace(repository, name);
                    // The id is moved only here, after the log line has used it; info.id holds its
                    // own copy.
                    registry.emplace(std::move(id), std::move(info));
                }
            }
        }
    }
}

}
