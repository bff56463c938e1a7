/*
 * Installs one speech model by id: the registry entry's source decides between a plain URL fetch
 * and a fetch through the model hub. Both paths look for the file on disk first, then ask the
 * model manager for a cancel token and hold a guard that clears the download's marks however the
 * function returns. The hub path may fetch the language detector before the model, with both
 * counted in one progress total. A cancelled fetch returns success but sends no completion event.
 */
#include "managers/model/download/model_downloader.hpp"

#include "catalog/catalog.hpp"
#include "language_detection/language_codes.hpp"
#include "managers/model/catalog_models.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace korvid::managers::model::download {

namespace fs = std::filesystem;

namespace {

// Length of one wait for the detector lock; the cancel token is looked at between two waits, so a
// waiting caller notices a cancel after about 50 ms.
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// Clears the download's marks on every way out unless the success path did it first.
class DownloadGuard {
public:
    // Create it only after `begin_download` has returned a token; otherwise the destructor would
    // end a download that another caller registered.
    DownloadGuard(ModelManager& models, std::string id) : m_models(models), m_id(std::move(id)) {}
    ~DownloadGuard()
    {
        if (!m_completed)
            m_models.end_download(m_id);
    }
    // The URL path passes true; the hub path passes none and calls `refresh_download_states`
    // afterwards.
    void complete(std::optional<bool> downloaded)
    {
        // Set before the call, so the destructor does not end the download a second time.
        m_completed = true;
        m_models.end_download(m_id, downloaded);
    }

private:
    ModelManager& m_models;
    std::string m_id;
    bool m_completed { false };
};

Error already_running(std::string_view id)
{
    return Error::format("A download of {} is already running", id);
}

// Looks at the entry itself and does not follow it, so a dangling symbolic link counts as present.
// A status that cannot be read counts as absent.
bool exists_any(fs::path const& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A file name from the registry must name a file directly in the models folder.
bool stays_in_folder(std::string_view filename)
{
    return !filename.empty() && filename.find('/') == std::string_view::npos && filename != "." && filename != "..";
}

// The catalog's own digest of a repository file, when it names one.
std::optional<std::string> catalog_sha256(std::string_view repo_id, std::string_view filename)
{
    for (auto const& model : catalog::catalog().models) {
        if (model.repository != repo_id)
            continue;
        // A miss here moves on to the next model, as two entries may name the same repository. A
        // digest that is not 64 lowercase hexadecimal characters is passed over like a missing
        // one.
        for (auto const& [quant, file] : model.files)
            if (file.filename == filename && is_sha256_hex(file.sha256))
                return file.sha256;
    }
    return std::nullopt;
}

std::vector<DownloadMirror> catalog_mirrors(std::optional<std::string> const& mirror_base, std::string_view model_id)
{
    if (!mirror_base)
        return {};
    for (auto const& model : catalog::catalog().models) {
        if (model.role != "asr")
            continue;
        // A model without a default file, or with one in a subfolder, gets no mirror for any of
        // its files.
        auto const* default_file = model.default_file();
        if (!default_file || default_file->filename.find('/') != std::string::npos)
            continue;
        // The id is matched as repository plus file name: repository "org/speech" with file
        // "small.gguf" matches "org/speech/small.gguf".
        for (auto const& [quant, file] : model.files)
            if (model.repository + "/" + file.filename == model_id)
                return build_mirror_list(*mirror_base, model.repository, model.revision, file.filename, file.sha256,
                    file.size);
    }
    return {};
}

}

std::vector<DownloadMirror> build_mirror_list(std::string_view mirror_base, std::string_view repository,
    std::string_view revision, std::string_view filename, std::string_view sha256, std::uint64_t size)
{
    // An empty revision becomes "main": base B, repository "org/speech" and file "small.gguf" give
    // "B/org/speech/main/small.gguf".
    return { DownloadMirror { fmt::format("{}/{}/{}/{}", mirror_base, repository, revision.empty() ? "main" : revision,
                                  filename),
        std::string(sha256), size } };
}

ModelDownloader::ModelDownloader(std::shared_ptr<ModelManager> models, DownloaderOptions options)
    : m_models(std::move(models))
    , m_options(std::move(options))
{
}

DownloadContext ModelDownloader::context() const
{
    // The callback holds its own shared pointer, so the manager stays alive for as long as a copy
    // of this context can still emit.
    return DownloadContext { [models = m_models](std::string_view name, Json const& payload) { models->emit(name, payload); },
        m_options.timings };
}

Result<void> ModelDownloader::download_model(std::string const& model_id)
{
    auto const info = m_models->get_model_info(model_id);
    if (!info)
        return Error::format("Model not found: {}", model_id);
    if (auto const* hub = std::get_if<HuggingFaceSource>(&info->source))
        return download_hub_model(*info, hub->repo_id, hub->revision);
    if (auto const* url = std::get_if<UrlSource>(&info->source))
        return download_url_model(*info, *url);
    return Error("No download source for model");
}

Result<void> ModelDownloader::download_url_model(ModelInfo const& info, UrlSource const& source)
{
    if (!stays_in_folder(info.filename))
        return Error::format("Model file name leaves the models folder: {}", info.filename);
    // Only a file whose digest is known is fetched; a built-in file that its publisher names no
    // digest for is not published there at all.
    auto const digest = source.sha256 ? std::optional(FileDigest(*source.sha256))
        : source.sha1                 ? std::optional(FileDigest(DigestKind::Sha1, *source.sha1))
                                      : std::nullopt;
    // SHA-256 wins when the source names both digests. This refusal and the next come before
    // `begin_download`, so they leave no marks to clear.
    if (!digest)
        return Error("No download source for model");
    if (auto const insecure = insecure_address_reason(source.url))
        return Error::format("Refusing to download {}: {}", info.filename, *insecure);

    auto const model_path = m_models->models_dir() / info.filename;
    auto const partial_path = m_models->models_dir() / (info.filename + kPartialSuffix);
    // A file under its final name ends the request. The leftover partial file is of no more use,
    // and failing to delete it is not an error.
    if (exists_any(model_path)) {
        std::error_code ignored;
        fs::remove(partial_path, ignored);
        m_models->refresh_download_states();
        return {};
    }

    auto const token = m_models->begin_download(info.id);
    // No token means this id is already being fetched. Returning before the guard exists leaves
    // the marks of the running download alone.
    if (!token)
        return already_running(info.id);
    DownloadGuard guard(*m_models, info.id);
    DownloadTarget target;
    target.model_id = info.id;
    target.label = info.id;
    target.filename = info.filename;

    // True means cancelled here, the reverse of `download_from_hub`, where true means the file is
    // in place. An error returns through TRY, and the guard then clears the marks.
    auto const cancelled = TRY(download_file(std::nullopt, context(), target, source.url, partial_path, *token, digest));
    if (cancelled) {
        log::info(kLogTarget, "Download cancelled for: {}", info.id);
        return {};
    }
    std::error_code error;
    // The file takes its final name only after `download_file` has returned with neither an error
    // nor a cancel, as that name alone makes later calls treat the model as installed.
    fs::rename(partial_path, model_path, error);
    if (error)
        return Error(error.message());
    // The download is ended before the event goes out, so a listener that asks for the model's
    // state does not find it still registered.
    guard.complete(true);
    m_models->send<events::ModelDownloadComplete>(info.id);
    log::info(kLogTarget, "Successfully downloaded model {} to {}", info.id, model_path.string());
    return {};
}

bool ModelDownloader::needs_language_detector(ModelInfo const& info) const
{
    if (info.supports_language_detection || info.supported_languages.size() < 2)
        return false;
    // Codes are compared by alias, so two spellings that map to the same code do not count as two
    // languages.
    auto const first = language_detection::language_code_alias(info.supported_languages.front());
    bool const several = std::any_of(info.supported_languages.begin(), info.supported_languages.end(),
        [&](std::string const& code) { return language_detection::language_code_alias(code) != first; });
    if (!several || m_models->language_detector_path())
        return false;
    // Without a catalog entry the answer is false; `download_hub_model` relies on this when it
    // dereferences the entry for its size.
    return catalog::catalog_language_detector().has_value();
}

Result<void> ModelDownloader::download_hub_model(ModelInfo const& info, std::string const& repo_id,
    std::string const& revision)
{
    // The models folder counts too, because mirror downloads land there. A hub file name may
    // contain a subfolder, and such a name is looked for in the cache alone.
    auto const present = [&] {
        return find_in_hub_cache(m_models->hub_cache_dirs(), repo_id, revision, info.filename).has_value()
            || (stays_in_folder(info.filename) && exists_any(m_models->models_dir() / info.filename));
    };
    bool const model_present = present();
    bool const detector_needed = needs_language_detector(info);
    if (!detector_needed && model_present) {
        m_models->refresh_download_states();
        m_models->send<events::ModelDownloadComplete>(info.id);
        return {};
    }

    auto const token = m_models->begin_download(info.id);
    if (!token)
        return already_running(info.id);
    DownloadGuard guard(*m_models, info.id);
    std::uint64_t bytes_before = 0;

    // Stays false when only the detector is missing; the function then still runs to the end and
    // sends the completion event.
    bool fetch_model = !model_present;
    if (detector_needed) {
        std::uint64_t model_bytes = 0;
        if (!model_present) {
            // The registry's size is the fallback estimate; a catalog entry of the same repository
            // that knows the file's exact size replaces it.
            model_bytes = info.size_mb * kBytesPerMebibyte;
            for (auto const& entry : catalog_speech_models()) {
                auto const* hub = std::get_if<HuggingFaceSource>(&entry.source);
                if (!hub || hub->repo_id != repo_id)
                    continue;
                // A catalog size of 0 is an unknown size.
                if (auto const* file = entry.file_named(info.filename); file && file->size > 0) {
                    model_bytes = file->size;
                    break;
                }
            }
        }
        auto const detector_size = catalog::catalog_language_detector()->size;
        // The total covers both files. With a detector of 2 MB and a model of 98 MB, progress runs
        // against 100 MB from the start, and the model's target then begins with 2 MB already
        // counted.
        auto detector = download_language_detector(detector_size + model_bytes, info.id, 0, *token);
        if (detector.is_error()) {
            // The model is worth having without the detector, so the failure is only logged and
            // `bytes_before` stays 0.
            log::warn(kLogTarget, "Language detector download failed; continuing with {}: {}", info.id,
                detector.error().chain_text());
        } else if (!detector.value()) {
            log::info(kLogTarget, "HF download cancelled for: {}", info.id);
            return {};
        } else {
            bytes_before = detector_size;
        }
    }

    if (fetch_model) {
        DownloadTarget target;
        target.model_id = info.id;
        target.bytes_before = bytes_before;
        target.mirrors = catalog_mirrors(m_options.mirror_base, info.id);
        target.label = info.id;
        target.repo_id = repo_id;
        target.revision = revision;
        target.filename = info.filename;
        target.sha256 = catalog_sha256(repo_id, info.filename);
        // False means the token fired; the guard clears the marks and no event is sent.
        if (!TRY(download_from_hub(target, *token)))
            return {};
    }

    guard.complete(std::nullopt);
    m_models->refresh_download_states();
    m_models->send<events::ModelDownloadComplete>(info.id);
    log::info(kLogTarget, "HF model {} downloaded", info.id);
    return {};
}

Result<bool> ModelDownloader::download_language_detector(std::optional<std::uint64_t> total_override,
    std::string const& model_id, std::uint64_t bytes_before, utils::CancelToken const& cancel)
{
    auto const& detector = catalog::catalog_language_detector();
    if (!detector)
        return Error("The catalog names no language detector");
    // Waits in short steps instead of blocking, so a caller queued behind another detector fetch
    // can still be cancelled.
    while (!m_detector_lock.try_lock_for(kLockPoll))
        if (cancel.is_cancelled())
            return false;
    // Takes over the mutex already locked by the loop, so every return below releases it.
    std::unique_lock lock(m_detector_lock, std::adopt_lock);
    // Asked again under the lock, because the caller that held it before may just have installed
    // the detector.
    if (m_models->language_detector_path())
        return true;

    DownloadTarget target;
    target.total_override = total_override;
    target.model_id = model_id;
    target.bytes_before = bytes_before;
    if (m_options.mirror_base)
        target.mirrors = build_mirror_list(*m_options.mirror_base, detector->repository, detector->revision,
            detector->filename, detector->sha256, detector->size);
    target.label = "the language detector";
    target.repo_id = detector->repository;
    target.revision = detector->revision;
    target.filename = detector->filename;
    if (is_sha256_hex(detector->sha256))
        target.sha256 = detector->sha256;
    return download_from_hub(target, cancel);
}

Result<bool> ModelDownloader::download_from_hub(DownloadTarget const& target, utils::CancelToken const& cancel)
{
    // The cache folders are handed over as a function, so they are looked up when the download
    // asks for them.
    HubDownloadPlaces places { m_models->models_dir(), [models = m_models] { return models->hub_cache_dirs(); } };
    // The qualified name is needed: inside this member a plain `download_from_hub` would find the
    // member itself.
    return download::download_from_hub(context(), places, target, cancel);
}

}
