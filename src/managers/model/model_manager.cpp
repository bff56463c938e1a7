/*
 * Builds and keeps the registry of speech models: which ones exist, which have their file on disk,
 * which are being downloaded and which one the settings select. create() fills it from the
 * built-in list, the catalog, the models folder and the Hub cache, then brings the disk state up
 * to date before it chooses a model, because the choice reads that state. The registry and the
 * active downloads have a mutex each; the methods take them one after the other and do not nest
 * them. A transfer is bracketed by begin_download and end_download, while cancel_download only
 * signals it.
 */
#include "managers/model/model_manager.hpp"

#include "catalog/catalog.hpp"
#include "managers/model/catalog_models.hpp"
#include "portable/portable.hpp"
#include "settings/settings.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <set>

namespace korvid::managers::model {

namespace fs = std::filesystem;

namespace {

// The codes are already in the folded form ("zh", not "zh-Hans"), so builtin() stores them without
// calling normalize_model_languages.
std::vector<std::string> builtin_languages()
{
    return { "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt",
        "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is",
        "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka",
        "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo",
        "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue" };
}

// Holds a view and a reference, not copies, so it must not outlive the arguments of
// builtin_models, which creates it for the length of one call.
struct BuiltinPlace {
    std::string_view endpoint;
    PinnedDigests const& digests;
};

// Fields not set here keep the defaults of ModelInfo: a local source, not downloaded, not custom,
// no streaming. The disk state is filled in later by refresh_download_states.
ModelInfo builtin(BuiltinPlace const& place, std::string id, std::string name, std::string description,
    std::string filename, std::uint64_t size_mb, float accuracy, float speed, bool translation)
{
    ModelInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.description = std::move(description);
    // A file whose publisher names no digest for it is not published there: there is nothing to
    // download, only a file the user may copy in, so the list says so ("Local").
    if (auto const found = place.digests.find(filename); found != place.digests.end())
        info.source = UrlSource { fmt::format("{}/{}/resolve/main/{}", place.endpoint, kBuiltinModelRepository, filename),
            found->second.sha256, found->second.sha1 };
    // Moved only now, because the digest lookup and the URL above still read the name.
    info.filename = std::move(filename);
    info.size_mb = size_mb;
    info.accuracy_score = accuracy;
    info.speed_score = speed;
    info.supports_translation = translation;
    info.supported_languages = builtin_languages();
    info.supports_language_selection = true;
    info.supports_language_detection = true;
    return info;
}

// A missing or unreadable file counts as 0 through the error_code overload, so nothing is thrown
// and a model without a partial file simply has a partial size of 0.
std::uint64_t file_size_or_zero(fs::path const& path)
{
    std::error_code error;
    auto const size = fs::file_size(path, error);
    return error ? 0 : size;
}

}

// Built on the first call and then shared by reference. The entries carry a SHA-1 only, so a
// source made from one has no sha256 and shows null for it in the JSON form.
PinnedDigests const& pinned_builtin_digests()
{
    // "whisper-medium-q4_1.bin" and "breeze-asr-q5_k.bin" are not among whisper.cpp's files.
    static PinnedDigests const digests {
        { "ggml-small.bin", { std::nullopt, "55356645c2b361a969dfd0ef2c5a50d530afd8d5" } },
        { "ggml-large-v3-turbo.bin", { std::nullopt, "4af2b29d7ec73d781377bfd1758ca957a807e941" } },
        { "ggml-large-v3-q5_0.bin", { std::nullopt, "e6e2ed78495d403bef4b7cff42ef4aaadcfea8de" } },
    };
    return digests;
}

// The sizes are written in, not measured. With the pinned digests, "small", "turbo" and "large"
// get a download URL, while "medium" and "breeze-asr" stay local because their file names are not
// keys in that map.
std::vector<ModelInfo> builtin_models(std::string_view endpoint, PinnedDigests const& digests)
{
    BuiltinPlace const place { endpoint, digests };
    return {
        builtin(place, "small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", 465, 0.6f, 0.85f, true),
        builtin(place, "medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", 469,
            0.75f, 0.6f, true),
        builtin(place, "turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin", 1549, 0.8f,
            0.4f, false),
        builtin(place, "large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", 1031, 0.85f,
            0.3f, true),
        builtin(place, "breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.",
            "breeze-asr-q5_k.bin", 1030, 0.85f, 0.35f, false),
    };
}

// The data folder and the Hub inputs are stored as callables, not values: create() asks for the
// folder once, but the Hub inputs are fetched again whenever the cache folders are needed.
ModelManagerOptions ModelManagerOptions::from_process(std::optional<fs::path> resource_dir)
{
    ModelManagerOptions options;
    options.app_data_dir = [] { return portable::app_data_dir(); };
    options.resource_dir = std::move(resource_dir);
    options.hub_inputs = [] { return HubCacheInputs::from_process(); };
    return options;
}

// Takes over a registry that create() has already seeded. The object is not ready for use yet:
// shipped files still have to be copied and the download states refreshed.
ModelManager::ModelManager(settings::SettingsStore& settings, std::shared_ptr<events::EventEmitter> events,
    ModelManagerOptions options, fs::path models_dir, ModelRegistry registry)
    : m_settings(settings)
    , m_events(std::move(events))
    , m_options(std::move(options))
    , m_models_dir(std::move(models_dir))
    , m_available_models(std::move(registry))
{
}

Result<std::shared_ptr<ModelManager>> ModelManager::create(settings::SettingsStore& settings,
    std::shared_ptr<events::EventEmitter> events, ModelManagerOptions options)
{
    // Empty callables are replaced by the process defaults, so a caller may set just the one it
    // wants to change. This has to precede the first call to either.
    if (!options.app_data_dir)
        options.app_data_dir = [] { return portable::app_data_dir(); };
    if (!options.hub_inputs)
        options.hub_inputs = [] { return HubCacheInputs::from_process(); };

    auto data_dir = options.app_data_dir();
    if (data_dir.is_error())
        return Error::format("Failed to get app data dir: {}", data_dir.error().message());

    auto models_dir = data_dir.value() / kModelsFolderName;
    if (!path_exists(models_dir)) {
        std::error_code error;
        fs::create_directories(models_dir, error);
        if (error)
            return Error(error.message());
    }

    ModelRegistry registry;
    for (auto& info : builtin_models(hub_endpoint_from_environment(), options.builtin_digests)) {
        // The id is copied out first, since the record that holds it is moved in the next call.
        auto id = info.id;
        registry.insert_or_assign(std::move(id), std::move(info));
    }

    std::size_t seeded = 0;
    for (auto const& entry : catalog_speech_models()) {
        // Built-in models are already in the registry, so on an equal id the built-in record wins
        // and the catalog entry is not counted as seeded.
        if (registry.contains(entry.id))
            continue;
        // The empty DownloadState is a placeholder: the disk has not been checked for this entry,
        // and the refresh below sets the real flags.
        registry.emplace(entry.id, model_info_from_catalog(entry, entry.default_file(), DownloadState {}));
        ++seeded;
    }
    log::info(kLogTarget, "Seeded {} catalog model(s) into the registry", seeded);

    // A failed scan costs only the custom models; the manager still starts with the rest.
    if (auto discovered = discover_custom_models(models_dir, registry); discovered.is_error())
        log::warn(kLogTarget, "Failed to discover custom models: {}", discovered.error().message());
    discover_hf_cache_models(model::hub_cache_dirs(options.hub_inputs()), registry);

    // Options, folder and registry are moved away here, so the steps above that read the local
    // variables cannot come later.
    std::shared_ptr<ModelManager> manager(
        new ModelManager(settings, std::move(events), std::move(options), std::move(models_dir), std::move(registry)));

    // Copying precedes the refresh so that a file copied now is already counted as downloaded. An
    // error from it ends create() without a manager.
    TRY(manager->copy_shipped_models());
    manager->refresh_download_states();
    manager->auto_select_model();
    return manager;
}

// Brings each shipped file into the models folder once. A file already there is left alone and a
// missing source is logged and skipped; only a failed copy or rename is an error, and the names
// after it are then not tried.
Result<void> ModelManager::copy_shipped_models()
{
    for (auto const& name : m_options.shipped_model_files) {
        auto const source = m_options.resource_dir ? std::optional(*m_options.resource_dir / kShippedModelsFolder / name)
                                                   : std::nullopt;
        if (!source || !path_exists(*source)) {
            log::info(kLogTarget, "Bundled model {} is not shipped with this build; starting without it", name);
            continue;
        }
        auto const destination = m_models_dir / name;
        if (path_exists(destination))
            continue;

        log::info(kLogTarget, "Migrating bundled model {} to user directory", name);
        // Copied under a hidden name first, so that an interrupted copy never looks like a model.
        auto const staging = m_models_dir / ("." + name + ".copying");
        std::error_code error;
        // Overwriting matters for the staging file that an interrupted earlier run may have left
        // behind; without the option the copy would fail on it.
        fs::copy_file(*source, staging, fs::copy_options::overwrite_existing, error);
        if (!error)
            fs::rename(staging, destination, error);
        if (error) {
            // A separate error code, so that the removal cannot overwrite the reason returned
            // below.
            std::error_code ignored;
            fs::remove(staging, ignored);
            return Error(error.message());
        }
        log::info(kLogTarget, "Successfully migrated {}", name);
    }
    return {};
}

std::vector<fs::path> ModelManager::hub_cache_dirs() const
{
    return model::hub_cache_dirs(m_options.hub_inputs());
}

// Delivery is best effort: without an emitter nothing is sent, and a failed emit is dropped
// without telling the caller.
void ModelManager::emit(std::string_view event, Json const& payload) const
{
    if (m_events)
        (void)m_events->emit(event, payload);
}

Json ModelStateEvent::to_json() const
{
    // An absent value becomes null, so the three optional keys are present in the JSON in either
    // case.
    auto text = [](std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); };
    Json out = Json::object();
    out["event_type"] = event_type;
    out["model_id"] = text(model_id);
    out["model_name"] = text(model_name);
    out["error"] = text(error);
    return out;
}

// The detail starts with the display name, as in "Whisper Small: out of memory". If the id is not
// in the registry, it is the error text alone.
notices::Notice model_load_failed_notice(ModelManager const& models, std::string_view model_id, std::string const& error,
    notices::NoticeSource source)
{
    auto const info = models.get_model_info(model_id);
    std::string detail = info ? fmt::format("{}: {}", info->name, error) : error;
    return notices::Notice { notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error, source, std::move(detail) };
}

// Records are copied under the lock and sorted after it is released, so sorting holds up no other
// thread. The caller gets a snapshot that later changes do not reach.
std::vector<ModelInfo> ModelManager::get_available_models() const
{
    std::vector<ModelInfo> models;
    {
        std::lock_guard lock(m_registry_mutex);
        models.reserve(m_available_models.size());
        for (auto const& [id, info] : m_available_models)
            models.push_back(info);
    }
    sort_for_display(models, catalog_order());
    return models;
}

// Replaces the listed capabilities with those the loaded model reports. An empty language list
// leaves the listed languages and the selection flag as they were, and an unknown id is ignored.
void ModelManager::apply_loaded_capabilities(std::string_view id, LoadedCapabilities const& loaded)
{
    auto const languages = normalize_model_languages(loaded.languages);
    std::lock_guard lock(m_registry_mutex);
    auto const found = m_available_models.find(std::string(id));
    if (found == m_available_models.end())
        return;
    auto& info = found->second;
    info.supports_streaming = loaded.supports_streaming;
    info.supports_translation = loaded.supports_translation;
    info.supports_language_detection = loaded.supports_language_detection;
    if (!languages.empty()) {
        info.supported_languages = languages;
        // Counted after folding: a model that reports only "zh-Hans" and "zh-Hant" has one
        // language left and offers no selection.
        info.supports_language_selection = languages.size() > 1;
    }
}

// Returns a copy, so the result stays usable when another thread changes or erases the entry.
std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const
{
    std::lock_guard lock(m_registry_mutex);
    auto const found = m_available_models.find(std::string(id));
    if (found == m_available_models.end())
        return std::nullopt;
    return found->second;
}

// The flags are only as fresh as the last refresh, so the disk is checked again here. For a Hub
// model the cache is tried before the models folder. When the file is gone, drop_vanished_model
// corrects the registry before the error is returned.
Result<fs::path> ModelManager::get_model_path(std::string_view id)
{
    auto const info = get_model_info(id);
    if (!info)
        return Error::format("Model not found: {}", id);
    // Tested before the download flag, so a model being fetched for the first time answers "not
    // available"; the "currently downloading" text needs both flags set.
    if (!info->is_downloaded)
        return Error::format("Model not available: {}", id);
    if (info->is_downloading)
        return Error::format("Model is currently downloading: {}", id);

    auto const path = m_models_dir / info->filename;
    auto const partial = m_models_dir / (info->filename + kPartialSuffix);
    if (auto const* hub = info->hugging_face()) {
        if (auto cached = find_in_hub_cache(hub_cache_dirs(), hub->repo_id, hub->revision, info->filename))
            return std::move(*cached);
        if (!path_exists(path)) {
            drop_vanished_model(id);
            return Error::format("Complete model file not found in HF cache or models dir: {}", id);
        }
        // For a Hub model the complete file wins: a partial file beside it is treated as a
        // leftover, and failing to remove it does not matter.
        if (path_exists(partial)) {
            std::error_code ignored;
            fs::remove(partial, ignored);
        }
        return path;
    }

    if (!path_exists(path)) {
        drop_vanished_model(id);
        return Error::format("Complete model file not found: {}", id);
    }
    // Outside the Hub branch a partial file beside the full one is not cleared away but makes the
    // model unusable.
    if (path_exists(partial))
        return Error::format("Model file is incomplete: {}", id);
    return path;
}

// The detector is found through the catalog, not the registry, so there is no entry to correct
// when its file is missing. The Hub cache is again preferred to the models folder.
std::optional<fs::path> ModelManager::language_detector_path() const
{
    auto const& detector = catalog::catalog_language_detector();
    if (!detector)
        return std::nullopt;
    if (auto cached = find_in_hub_cache(hub_cache_dirs(), detector->repository, detector->revision, detector->filename))
        return cached;
    auto path = m_models_dir / detector->filename;
    if (is_file_following_links(path))
        return path;
    return std::nullopt;
}

// Follows the removal rule of refresh_download_states for a single id: custom models and
// non-default quantisations are erased, while the others stay listed and are merely marked as not
// downloaded.
void ModelManager::drop_vanished_model(std::string_view id)
{
    bool removed = false;
    {
        std::lock_guard lock(m_registry_mutex);
        auto const found = m_available_models.find(std::string(id));
        if (found == m_available_models.end())
            return;
        auto const& info = found->second;
        auto const* hub = info.hugging_face();
        if (info.is_custom || (hub && is_non_default_catalog_quant(catalog_speech_models(), hub->repo_id, info.filename))) {
            // info and hub point into the entry, so neither may be read after this.
            m_available_models.erase(found);
            removed = true;
        } else {
            found->second.is_downloaded = false;
        }
    }
    if (removed)
        log::info(kLogTarget, "Removing vanished discovered model '{}'", id);
    else
        log::info(kLogTarget, "Marking model '{}' as unavailable on disk", id);
    // Sent once the lock is released, so that a listener may query the registry straight away.
    send<events::ModelsUpdated>({});
}

// Recomputes the disk state of each entry from the Hub cache and the models folder, and erases
// custom and non-default entries whose file is gone, unless a download is still registered for
// them. The sets of downloads are copied first, so they may be slightly older than the registry
// they are applied to.
void ModelManager::refresh_download_states()
{
    std::set<std::string> downloading;
    std::set<std::string> running; // not cancelled: a refresh must not hide a transfer that goes on
    {
        std::lock_guard lock(m_downloads_mutex);
        for (auto const& [id, token] : m_active_downloads) {
            // A cancelled transfer stays registered until end_download. Being in this set protects
            // its entry from removal, while its absence from running lets is_downloading turn
            // false.
            downloading.insert(id);
            if (!token.is_cancelled())
                running.insert(id);
        }
    }
    // Worked out once and before the registry is locked, then reused for each entry.
    auto const cache_dirs = hub_cache_dirs();
    auto const& entries = catalog_speech_models();

    std::lock_guard lock(m_registry_mutex);
    for (auto it = m_available_models.begin(); it != m_available_models.end();) {
        auto& info = it->second;
        // An entry without a file name would otherwise test the models folder itself.
        bool downloaded = false;
        if (!info.filename.empty()) {
            auto const path = m_models_dir / info.filename;
            auto const* hub = info.hugging_face();
            downloaded = (hub && find_in_hub_cache(cache_dirs, hub->repo_id, hub->revision, info.filename))
                || path_exists(path);
        }
        info.is_downloaded = downloaded;
        info.is_downloading = running.contains(info.id);
        info.partial_size = file_size_or_zero(m_models_dir / (info.filename + kPartialSuffix));

        bool remove = false;
        if (!downloaded && !downloading.contains(info.id)) {
            auto const* hub = info.hugging_face();
            remove = info.is_custom || (hub && is_non_default_catalog_quant(entries, hub->repo_id, info.filename));
        }
        // erase() hands back the next entry; advancing an iterator to an erased one would be
        // undefined.
        it = remove ? m_available_models.erase(it) : std::next(it);
    }
}

bool ModelManager::models_dir_has_any(std::span<std::string_view const> names) const
{
    for (auto const name : names)
        if (path_exists(m_models_dir / std::string(name)))
            return true;
    return false;
}

// First clears a selection whose model is no longer there, then fills an empty selection with a
// downloaded model. A selection that still holds is left alone.
void ModelManager::auto_select_model()
{
    auto const current = settings::get_settings(m_settings);
    std::string selected = current.selected_model;
    if (!selected.empty()) {
        bool registry_says_downloaded = false;
        {
            std::lock_guard lock(m_registry_mutex);
            auto const found = m_available_models.find(selected);
            registry_says_downloaded = found != m_available_models.end() && found->second.is_downloaded;
        }
        auto const* retired = find_retired_model(selected);
        // A retired model is kept on the strength of its files alone, even when the registry has
        // no entry for it.
        bool const keep = (retired && models_dir_has_any(retired->files)) || registry_says_downloaded;
        if (!keep) {
            log::info(kLogTarget, "Selected model '{}' is not available on disk; clearing selection", selected);
            settings::update_settings(m_settings, [](settings::AppSettings& s) { s.selected_model.clear(); });
            // Keeps the local copy in step with the stored setting, so that the check further down
            // sees no selection and goes on to pick a replacement.
            selected.clear();
        }
    }

    // Only the picking waits for onboarding; a stale selection has been cleared above regardless.
    if (!current.onboarding_completed) {
        log::debug(kLogTarget, "Skipping model auto-selection until onboarding is complete");
        return;
    }
    if (!selected.empty())
        return;

    // Walks a sorted copy, so the first downloaded model in display order wins and the settings
    // are updated without holding the registry lock.
    for (auto const& model : get_available_models()) {
        if (!model.is_downloaded)
            continue;
        log::info(kLogTarget, "Auto-selecting model: {} ({})", model.id, model.name);
        settings::update_settings(m_settings, [&](settings::AppSettings& s) { s.selected_model = model.id; });
        log::info(kLogTarget, "Successfully auto-selected model: {}", model.id);
        return;
    }
}

// Registers a transfer and returns its token, or nothing if the id is already registered, which
// includes a cancelled transfer that has not ended yet. The caller must finish with end_download,
// or the id stays taken.
std::optional<utils::CancelToken> ModelManager::begin_download(std::string_view id)
{
    utils::CancelToken token;
    {
        std::lock_guard lock(m_downloads_mutex);
        // try_emplace tests and inserts in one step under the lock, so of two simultaneous calls
        // for an id only one gets a token.
        if (!m_active_downloads.try_emplace(std::string(id), token).second)
            return std::nullopt;
    }
    std::lock_guard lock(m_registry_mutex);
    // An id without a registry entry is no error: the token is still returned.
    if (auto found = m_available_models.find(std::string(id)); found != m_available_models.end())
        found->second.is_downloading = true;
    return token;
}

// Only a value of true marks the model as present and resets the partial size. With false or no
// value both stay as they are, so the size of a partial file remains visible after a stopped
// transfer.
void ModelManager::end_download(std::string_view id, std::optional<bool> downloaded)
{
    {
        std::lock_guard lock(m_registry_mutex);
        if (auto found = m_available_models.find(std::string(id)); found != m_available_models.end()) {
            found->second.is_downloading = false;
            if (downloaded.value_or(false)) {
                found->second.is_downloaded = true;
                found->second.partial_size = 0;
            }
        }
    }
    // The id is released last. Otherwise a new begin_download could set is_downloading just before
    // this call clears it.
    std::lock_guard lock(m_downloads_mutex);
    m_active_downloads.erase(std::string(id));
}

// Triggers the token but leaves the id registered, since the transfer may take a moment to stop
// and reports its own end through end_download.
void ModelManager::cancel_download(std::string_view id)
{
    log::debug(kLogTarget, "ModelManager: cancel_download called for: {}", id);
    {
        std::lock_guard lock(m_downloads_mutex);
        if (auto found = m_active_downloads.find(std::string(id)); found != m_active_downloads.end()) {
            found->second.cancel();
            log::info(kLogTarget, "Cancellation token triggered for: {}", id);
        } else {
            log::warn(kLogTarget, "No active download found for: {}", id);
        }
    }
    {
        std::lock_guard lock(m_registry_mutex);
        if (auto found = m_available_models.find(std::string(id)); found != m_available_models.end())
            found->second.is_downloading = false;
    }
    // Reads the partial size from disk again. The token is cancelled by now, so the refresh does
    // not switch is_downloading back on.
    refresh_download_states();
    send<events::ModelDownloadCancelled>(std::string(id));
    log::info(kLogTarget, "Download cancellation initiated for: {}", id);
}

// Searches for new models on a copy of the registry, so the lock is not held while folders are
// read, then merges the finds and repeats the refresh and selection done at start.
void ModelManager::rescan_local_models()
{
    // exchange returns the former value, so of two overlapping calls one does the work and the
    // other returns at once without waiting.
    if (m_rescan_in_progress.exchange(true)) {
        log::debug(kLogTarget, "Model rescan already in progress; skipping");
        return;
    }
    // The destructor clears the flag on any way out, exceptions included; a flag left set would
    // turn later rescans away.
    struct Reset {
        std::atomic<bool>& flag;
        ~Reset() { flag.store(false); }
    } reset { m_rescan_in_progress };

    ModelRegistry copy;
    std::size_t added = 0;
    {
        std::lock_guard lock(m_registry_mutex);
        copy = m_available_models;
    }
    if (auto discovered = discover_custom_models(m_models_dir, copy); discovered.is_error())
        log::warn(kLogTarget, "Rescan: failed to discover custom models: {}", discovered.error().message());
    discover_hf_cache_models(hub_cache_dirs(), copy);
    {
        std::lock_guard lock(m_registry_mutex);
        // try_emplace leaves existing entries alone, so a change made during the scan, such as a
        // started download, is not overwritten by the older copy. An entry erased meanwhile does
        // come back, and the refresh below judges it again.
        for (auto& [id, info] : copy)
            added += m_available_models.try_emplace(id, std::move(info)).second ? 1 : 0;
    }
    refresh_download_states();
    auto_select_model();
    if (added > 0)
        log::info(kLogTarget, "Model rescan discovered {} new model(s)", added);
    // Sent even when nothing was added, because the refresh may have changed or removed entries.
    send<events::ModelsUpdated>({});
}

}
