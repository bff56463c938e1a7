// Files of models that leave the disk: deletion of a registry model and of a retired model's
// left-over files, and the table of retired models.

#include "catalog/catalog.hpp"
#include "managers/model/catalog_models.hpp"
#include "managers/model/model_manager.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <fmt/format.h>

#include <set>

namespace korvid::managers::model {

namespace fs = std::filesystem;

namespace {

// The command's failure is logged where the command layer logs its own.
constexpr char kCommandsLogTarget[] = "korvid_app_lib::commands::models";

// Built once on first use and never changed, so the span and the entry pointers handed out below
// stay valid for the life of the process. The file names are joined to the models folder and
// removed, folders with all their content, so each must name only what belongs to the retired
// model.
std::vector<RetiredModelEntry> const& retired_table()
{
    static std::vector<RetiredModelEntry> const table = {
        { "parakeet-tdt-0.6b-v2", "Parakeet V2", { "parakeet-tdt-0.6b-v2-int8" }, "parakeet-tdt-0.6b-v2-gguf", 451 },
        { "parakeet-tdt-0.6b-v3", "Parakeet V3", { "parakeet-tdt-0.6b-v3-int8" }, "parakeet-tdt-0.6b-v3-gguf", 456 },
        { "moonshine-base", "Moonshine Base", { "moonshine-base" }, "moonshine-base-gguf", 55 },
        { "moonshine-tiny-streaming-en", "Moonshine V2 Tiny", { "moonshine-tiny-streaming-en" },
            "moonshine-streaming-tiny-gguf", 31 },
        { "moonshine-small-streaming-en", "Moonshine V2 Small", { "moonshine-small-streaming-en" },
            "moonshine-streaming-small-gguf", 99 },
        { "moonshine-medium-streaming-en", "Moonshine V2 Medium", { "moonshine-medium-streaming-en" },
            "moonshine-streaming-medium-gguf", 192 },
        { "sense-voice-int8", "SenseVoice", { "sense-voice-int8" }, "SenseVoiceSmall-gguf", 152 },
        { "gigaam-v3-e2e-ctc", "GigaAM v3", { "giga-am-v3-int8", "giga-am-v3.int8.onnx" }, "gigaam-v3-e2e-ctc-gguf", 151 },
        { "canary-180m-flash", "Canary 180M Flash", { "canary-180m-flash" }, "canary-180m-flash-gguf", 146 },
        { "canary-1b-v2", "Canary 1B v2", { "canary-1b-v2" }, "canary-1b-v2-gguf", 691 },
        { "cohere-int8", "Cohere", { "cohere-int8" }, "cohere-transcribe-03-2026-gguf", 1708 },
    };
    return table;
}

// Removes a file, or a folder with its content; a path that is already gone is no failure.
Result<bool> remove_path(fs::path const& path)
{
    std::error_code error;
    // The status is that of the path itself, not of a link's target. A link to a folder therefore
    // goes to the plain remove below, which takes the link away and leaves the folder it points to
    // intact.
    auto const status = fs::symlink_status(path, error);
    if (error || !fs::exists(status))
        return false;
    if (fs::is_directory(status))
        fs::remove_all(path, error);
    else
        fs::remove(path, error);
    if (error)
        return Error::format("couldn't remove {}: {}", path.string(), error.message());
    return true;
}

}

std::span<RetiredModelEntry const> retired_models()
{
    return retired_table();
}

// The id must match exactly; null means that the model isn't retired.
RetiredModelEntry const* find_retired_model(std::string_view id)
{
    for (auto const& entry : retired_table())
        if (entry.id == id)
            return &entry;
    return nullptr;
}

std::string replacement_repo(RetiredModelEntry const& entry)
{
    // The table holds only the repository's name; the owner comes from the catalog, giving
    // "<organisation>/moonshine-base-gguf" for "moonshine-base".
    return fmt::format("{}/{}", catalog::catalog_organisation(catalog::catalog()), entry.replacement_repo_name);
}

namespace {

bool is_link(fs::path const& path)
{
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

// One file; "not found" is no failure but no removal either.
Result<bool> remove_file_if_exists(fs::path const& path)
{
    std::error_code error;
    if (fs::remove(path, error))
        return true;
    if (!error || error == std::errc::no_such_file_or_directory)
        return false;
    return Error::format("couldn't remove {}: {}", path.string(), error.message());
}

// The repository folder ("models--...") that holds `path`, walking up from the path itself.
std::optional<fs::path> repository_folder(fs::path const& path)
{
    // "/c/models--o--n/snapshots/abc/m.gguf" gives "/c/models--o--n". The walk ends at the root or
    // at an empty path, so a path outside a hub repository yields nothing.
    for (auto folder = path; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path())
        if (folder.filename().string().starts_with("models--"))
            return folder;
    return std::nullopt;
}

// Whether a link below `folder`, other than the excluded ones, resolves to `blob`.
Result<bool> snapshots_reference_blob(fs::path const& folder, fs::path const& blob, std::set<fs::path> const& excluded)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return Error(error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return Error(error.message());
        // The excluded set is compared by spelling, not by resolved target, so paths must be built
        // from the same cache folder as the candidates for a match.
        auto const path = folder / it->path().filename();
        if (excluded.contains(path))
            continue;
        // Links are tested before folders, so a link to a folder is resolved but never entered,
        // and a cycle of links can't trap the recursion.
        if (is_link(path)) {
            auto const target = fs::canonical(path, error);
            // A dangling link uses no blob. Any other failure to resolve is returned as an error,
            // because that link might be the one still using the blob.
            if (error == std::errc::no_such_file_or_directory)
                continue;
            if (error)
                return Error(error.message());
            if (target == blob)
                return true;
        } else if (fs::is_directory(fs::symlink_status(path, error))) {
            if (TRY(snapshots_reference_blob(path, blob, excluded)))
                return true;
        }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be checked here too. Without this, a half-read folder would pass for one with
    // no reference to the blob.
    if (error)
        return Error(error.message());
    return false;
}

// The blob a snapshot link points to when no other snapshot uses it; an error keeps the blob.
Result<std::optional<fs::path>> unshared_blob(fs::path const& candidate, std::set<fs::path> const& candidates)
{
    // A plain file in a snapshot has no separate blob, so only links go further.
    auto const repository = repository_folder(candidate);
    if (!repository || !is_link(candidate))
        return std::optional<fs::path> {};
    std::error_code error;
    auto const target = fs::canonical(candidate, error);
    if (error == std::errc::no_such_file_or_directory)
        return std::optional<fs::path> {};
    if (error)
        return Error(error.message());
    // The link's target is fully resolved, so the blobs folder must be too; otherwise the
    // comparison below would fail whenever the cache is itself reached through a link.
    auto const blobs = fs::canonical(*repository / "blobs", error);
    if (error)
        return Error(error.message());
    // Only a blob of this repository's own cache is ever a deletion candidate.
    if (target.parent_path() != blobs)
        return std::optional<fs::path> {};
    // The candidates are excluded because the caller removes them all. If snapshots A and B both
    // link "m.gguf" to one blob and both are candidates, the blob is free to go; a link to it
    // under another file name keeps it.
    if (TRY(snapshots_reference_blob(*repository / "snapshots", target, candidates)))
        return std::optional<fs::path> {};
    return std::optional(target);
}

// A registry file name names one file directly inside the models folder.
bool names_file_in_folder(std::string const& filename)
{
    // An empty name or "." would stand for the models folder itself, and a slash or ".." would
    // lead to another folder, so deletion there is limited to plain names.
    return !filename.empty() && filename.find('/') == std::string::npos && filename != "." && filename != "..";
}

std::string quote_text(std::string_view text)
{
    // JSON form adds the quotes and escapes line breaks and quotes within the text, so a value
    // can't be mistaken for the structure around it in the log.
    return Json(std::string(text)).dump();
}

// Renders the whole entry as one line for the debug log. The placeholders are filled by position,
// so a new field must be added at the same place in the format string and in the argument list.
// Doubled braces print as single ones.
std::string debug_text(ModelInfo const& info)
{
    auto const source = std::visit(
        [](auto const& source) -> std::string {
            using T = std::decay_t<decltype(source)>;
            // Each source type is chosen at compile time. The last branch takes every type not
            // named before it, so a newly added source would be printed as "Local" until it gets
            // its own branch.
            if constexpr (std::is_same_v<T, HuggingFaceSource>)
                return fmt::format("HuggingFace {{ repo_id: {}, revision: {} }}", quote_text(source.repo_id),
                    quote_text(source.revision));
            else if constexpr (std::is_same_v<T, UrlSource>)
                return fmt::format("Url {{ url: {}, sha256: {} }}", quote_text(source.url),
                    source.sha256 ? fmt::format("Some({})", quote_text(*source.sha256)) : std::string("None"));
            else
                return "Local";
        },
        info.source);
    std::vector<std::string> languages;
    for (auto const& code : info.supported_languages)
        languages.push_back(quote_text(code));
    return fmt::format("ModelInfo {{ id: {}, name: {}, description: {}, filename: {}, source: {}, size_mb: {}, "
                       "is_downloaded: {}, is_downloading: {}, partial_size: {}, accuracy_score: {}, speed_score: {}, "
                       "supports_translation: {}, is_recommended: {}, supported_languages: [{}], "
                       "supports_language_selection: {}, is_custom: {}, supports_streaming: {}, "
                       "supports_language_detection: {} }}",
        quote_text(info.id), quote_text(info.name), quote_text(info.description), quote_text(info.filename), source, info.size_mb,
        info.is_downloaded, info.is_downloading, info.partial_size, info.accuracy_score, info.speed_score,
        info.supports_translation, info.is_recommended, fmt::join(languages, ", "), info.supports_language_selection,
        info.is_custom, info.supports_streaming, info.supports_language_detection);
}

}

// Removes a model's files first, then updates the registry, then sends the event. A removal
// failure returns early, so neither the registry step nor the event follows, though files already
// removed stay removed. Finding no files at all is a success, which lets a stale entry be cleared.
Result<void> ModelManager::delete_model(std::string_view id)
{
    log::debug(kLogTarget, "ModelManager: delete_model called for: {}", id);
    auto const info = get_model_info(id);
    if (!info)
        return Error::format("Model not found: {}", id);
    log::debug(kLogTarget, "ModelManager: Found model info: {}", debug_text(*info));

    // Both paths below are built regardless, but they may only be used when this is true.
    bool const in_folder = names_file_in_folder(info->filename);
    auto const model_path = m_models_dir / info->filename;
    auto const partial_path = m_models_dir / (info->filename + kPartialSuffix);

    // A hub model can have copies in several snapshots as well as a file or a partial download in
    // the models folder; all of them go.
    if (auto const* hub = info->hugging_face()) {
        auto const candidates = hub_cached_copies(hub_cache_dirs(), hub->repo_id, hub->revision, info->filename);
        // The full set is taken before anything is deleted, so that links about to be removed
        // don't count as users of a blob.
        std::set<fs::path> const candidate_set(candidates.begin(), candidates.end());
        bool deleted = false;
        for (auto const& candidate : candidates) {
            // The blob must go before its link, since the link is the only way to find it. When
            // two candidates share a blob, the first pass removes it; the second link is then
            // dangling, yields no blob and is simply removed.
            auto blob = unshared_blob(candidate, candidate_set);
            if (blob.is_error()) {
                // Doubt about other users costs only disk space: the blob stays, while the link
                // below is still removed.
                log::warn(kLogTarget, "Keeping HF cache blob for {}: {}", candidate.string(), blob.error().message());
            } else if (blob.value()) {
                log::info(kLogTarget, "Deleting HF cache blob at: {}", blob.value()->string());
                deleted |= TRY(remove_file_if_exists(*blob.value()));
            }
            log::info(kLogTarget, "Deleting HF cache file at: {}", candidate.string());
            // A file that has vanished meanwhile counts as not deleted rather than as a failure.
            deleted |= TRY(remove_file_if_exists(candidate));
        }
        for (auto const& path : { model_path, partial_path }) {
            if (!in_folder || !path_exists(path))
                continue;
            log::info(kLogTarget, "Deleting model file at: {}", path.string());
            std::error_code error;
            fs::remove(path, error);
            if (error)
                return Error(error.message());
            deleted = true;
        }
        if (!deleted)
            log::debug(kLogTarget, "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry", id);
        // Such an entry is dropped from the registry; other hub models stay listed and only have
        // their download state refreshed. The lock covers just the erase and is released before
        // the refresh.
        if (is_non_default_catalog_quant(catalog_speech_models(), hub->repo_id, info->filename)) {
            std::lock_guard lock(m_registry_mutex);
            m_available_models.erase(info->id);
        }
        refresh_download_states();
        send<events::ModelDeleted>(info->id);
        return {};
    }

    // Models from other sources have files only in the models folder. A name that isn't a plain
    // file name skips the removal, but the registry step below still runs.
    if (in_folder) {
        log::debug(kLogTarget, "ModelManager: Model path: {}", model_path.string());
        log::debug(kLogTarget, "ModelManager: Partial path: {}", partial_path.string());
        bool const model_exists = path_exists(model_path);
        std::error_code error;
        if (model_exists) {
            log::info(kLogTarget, "Deleting model file at: {}", model_path.string());
            fs::remove(model_path, error);
            if (error)
                return Error(error.message());
            log::info(kLogTarget, "Model file deleted successfully");
        }
        // The partial file is looked for even when the complete one existed, since both may be
        // present. The message about a stale entry appears only when neither was found.
        if (path_exists(partial_path)) {
            log::info(kLogTarget, "Deleting partial file at: {}", partial_path.string());
            fs::remove(partial_path, error);
            if (error)
                return Error(error.message());
            log::info(kLogTarget, "Partial file deleted successfully");
        } else if (!model_exists) {
            log::debug(kLogTarget, "ModelManager: no files found on disk for {}; clearing stale entry", id);
        }
    }
    // A custom model's entry is erased together with its file, whereas any other entry stays
    // listed and gets its state from the refresh.
    if (info->is_custom) {
        std::lock_guard lock(m_registry_mutex);
        m_available_models.erase(info->id);
        log::debug(kLogTarget, "ModelManager: removed custom model from available models");
    } else {
        refresh_download_states();
        log::debug(kLogTarget, "ModelManager: download status updated");
    }
    send<events::ModelDeleted>(info->id);
    return {};
}

// File names come from the table and never from the given id, so an unknown id can't cause any
// path to be touched.
Result<void> ModelManager::delete_retired_model(std::string_view id)
{
    auto const* entry = find_retired_model(id);
    if (!entry) {
        auto const message = fmt::format("Not a retired model: {}", id);
        log::error(kCommandsLogTarget, "Retired model delete failed for {}: {}", id, message);
        return Error(message);
    }
    for (auto const name : entry->files) {
        // For "moonshine-base" this tries "moonshine-base", "moonshine-base.partial" and
        // "moonshine-base.extracting". An entry with two names, such as "gigaam-v3-e2e-ctc", gives
        // six paths.
        for (auto const suffix : { "", ".partial", ".extracting" }) {
            auto const path = m_models_dir / (std::string(name) + suffix);
            auto removed = remove_path(path);
            // The first failure ends the command and leaves the remaining paths alone. Calling
            // again is fine, because paths that are already gone are passed over without an error.
            if (removed.is_error()) {
                log::error(kCommandsLogTarget, "Retired model delete failed for {}: {}", id, removed.error().message());
                return std::move(removed).error();
            }
            if (removed.value())
                log::info(kLogTarget, "Deleted retired model files at {}", path.string());
        }
    }
    return {};
}

}
