#pragma once

// The one entry point through which a speech model is installed: looks the model up, skips what
// is already on disk, registers the download's cancel token, runs the hub or the direct path
// (with the language detector first when the model needs one), and brings the registry up to
// date. Also the language detector's own download and the mirror addresses of catalog files.

#include "managers/model/download/direct_download.hpp"
#include "managers/model/download/hub_download.hpp"
#include "managers/model/model_manager.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvid::managers::model::download {

struct DownloaderOptions {
    DownloadTimings timings;
    // The file server with mirror copies of the catalog's repository files. This build knows
    // none, so a hub download has no mirror to fall back to.
    std::optional<std::string> mirror_base;
};

// Exactly one mirror: "<base>/<repository>/<revision>/<file name>".
std::vector<DownloadMirror> build_mirror_list(std::string_view mirror_base, std::string_view repository,
    std::string_view revision, std::string_view filename, std::string_view sha256, std::uint64_t size);

class ModelDownloader {
public:
    explicit ModelDownloader(std::shared_ptr<ModelManager>, DownloaderOptions = {});

    // Success covers downloaded, already present and cancelled.
    Result<void> download_model(std::string const& model_id);

    // True: the detector is present; false: the token fired. One fetch at a time.
    Result<bool> download_language_detector(std::optional<std::uint64_t> total_override, std::string const& model_id,
        std::uint64_t bytes_before, utils::CancelToken const&);

    Result<bool> download_from_hub(DownloadTarget const&, utils::CancelToken const&);

    ModelManager& models() { return *m_models; }
    DownloaderOptions const& options() const { return m_options; }

private:
    Result<void> download_url_model(ModelInfo const&, UrlSource const&);
    Result<void> download_hub_model(ModelInfo const&, std::string const& repo_id, std::string const& revision);
    bool needs_language_detector(ModelInfo const&) const;
    DownloadContext context() const;

    std::shared_ptr<ModelManager> m_models;
    DownloaderOptions m_options;
    std::timed_mutex m_detector_lock;
};

}
