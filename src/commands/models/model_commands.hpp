#pragma once

// The front end's commands on speech models, as plain functions the command layer dispatches by
// name (results and rejections as JSON and error texts), and `switch_active_model`, which the
// command `set_active_model` and the tray's model menu share.

#include "managers/model/download/model_downloader.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/loading_guard.hpp"
#include "notices/notice_store.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace korvid::commands::models {

// The payload of "model-download-failed": {"error", "model_id"} in that order.
struct DownloadFailed {
    std::string error;
    std::string model_id;
    Json to_json() const;
};

inline constexpr char kLogTarget[] = "korvid_app_lib::commands::models";
using managers::transcription::LoadingGuard;

// What the model commands need of the transcription manager.
class TranscriptionControl {
public:
    virtual ~TranscriptionControl() = default;
    // True while the background job thread transcribes a file.
    virtual bool is_file_job_running() const = 0;
    // The loading mark while no load is in progress; its end clears the mark and wakes waiters.
    virtual Result<LoadingGuard> begin_loading() = 0;
    // Loads the model now (the caller holds the loading mark); emits its own state events.
    virtual Result<void> load_model(std::string const& model_id) = 0;
    virtual Result<void> unload_model() = 0;
};

struct ModelCommandContext {
    std::shared_ptr<managers::model::ModelManager> models;
    std::shared_ptr<TranscriptionControl> transcription;
    std::shared_ptr<korvid::notices::NoticeStore> notices;
    // Absent in a build without the network side: the download commands then refuse.
    std::shared_ptr<managers::model::download::ModelDownloader> downloads;
};

Json get_available_models(managers::model::ModelManager&);
// The model's record, or null when the registry has no such id.
Json get_model_info(managers::model::ModelManager&, std::string_view model_id);
Result<void> download_model(ModelCommandContext&, std::string_view model_id);
Result<void> download_language_detector(ModelCommandContext&);
// Fires the download's token; the download stops by itself. Always answers null.
void cancel_download(managers::model::ModelManager&, std::string_view model_id);
Result<void> rescan_local_models(managers::model::ModelManager&);
bool is_language_detector_downloaded(managers::model::ModelManager&);
Result<void> delete_model(ModelCommandContext&, std::string_view model_id);
// Retired models whose files are still in the models folder, in table order.
Json get_retired_models(managers::model::ModelManager&);
Result<void> delete_retired_model(managers::model::ModelManager&, std::string_view model_id);

// Stores the selection first and loads the model; a failed load restores the previous selection
// and raises a notice.
Result<void> switch_active_model(ModelCommandContext&, std::string_view model_id);
inline Result<void> set_active_model(ModelCommandContext& context, std::string_view model_id)
{
    return switch_active_model(context, model_id);
}

}
