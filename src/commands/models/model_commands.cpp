/*
 * Carries out the front end's model commands by passing them to the model manager, the downloader
 * and the transcription control in the context, and turns the answers into JSON, results and
 * events. A download that was tried and failed is reported twice, as an event and as the command's
 * own error. Deleting the selected model and switching to another one both refuse while a file job
 * runs, and both change the stored selection through the manager's settings store. A switch holds
 * the loading mark from before the model lookup until it returns.
 */
#include "commands/models/model_commands.hpp"

#include "settings/settings.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace korvid::commands::models {

using managers::model::ModelManager;

Json DownloadFailed::to_json() const
{
    Json payload = Json::object();
    payload["error"] = error;
    payload["model_id"] = model_id;
    return payload;
}

namespace {

using managers::transcription::kFileTranscribingText;
constexpr char kDownloadsUnavailable[] = "Model downloads are not available in this build";

void emit_download_failed(ModelManager& models, std::string_view model_id, std::string const& message)
{
    models.send<events::ModelDownloadFailed>({ message, std::string(model_id) });
}

}

Json get_available_models(ModelManager& manager)
{
    Json list = Json::array();
    for (auto const& info : manager.get_available_models())
        list.push_back(managers::model::to_json(info));
    return list;
}

Json get_model_info(ModelManager& manager, std::string_view model_id)
{
    auto const info = manager.get_model_info(model_id);
    return info ? managers::model::to_json(*info) : Json(nullptr);
}

Result<void> download_model(ModelCommandContext& context, std::string_view model_id)
{
    // This refusal returns before any event is sent, so only the caller learns of it.
    if (!context.downloads)
        return Error(kDownloadsUnavailable);
    auto result = context.downloads->download_model(std::string(model_id));
    if (result.is_error()) {
        log::error(kLogTarget, "Model download failed for {}: {}", model_id, result.error().message());
        emit_download_failed(*context.models, model_id, result.error().message());
    }
    return result;
}

Result<void> download_language_detector(ModelCommandContext& context)
{
    using managers::model::download::kLanguageDetectorId;
    if (!context.downloads)
        return Error(kDownloadsUnavailable);
    auto& models = *context.models;
    // Without a token no download is started; the refusal becomes an error that takes the same log
    // and event path below as a failed download.
    auto const token = models.begin_download(kLanguageDetectorId);
    Result<bool> outcome = token
        ? context.downloads->download_language_detector(std::nullopt, kLanguageDetectorId, 0, *token)
        : Result<bool>(Error::format("A download of {} is already running", kLanguageDetectorId));
    // Only the call that got the token ends the registration. A refused second call must leave the
    // entry of the running download in place.
    if (token)
        models.end_download(kLanguageDetectorId);
    if (outcome.is_error()) {
        log::error(kLogTarget, "Language detector download failed: {}", outcome.error().message());
        emit_download_failed(models, kLanguageDetectorId, outcome.error().message());
        return std::move(outcome).error();
    }
    // The value decides only whether the completion event goes out; false still answers success.
    if (outcome.value())
        models.send<events::ModelDownloadComplete>(kLanguageDetectorId);
    return {};
}

void cancel_download(ModelManager& manager, std::string_view model_id)
{
    manager.cancel_download(model_id);
}

Result<void> rescan_local_models(ModelManager& manager)
{
    // Exceptions derived from std::exception end here and become the command's error text.
    try {
        manager.rescan_local_models();
    } catch (std::exception const& error) {
        return Error::format("rescan task panicked: {}", error.what());
    }
    return {};
}

bool is_language_detector_downloaded(ModelManager& manager)
{
    return manager.language_detector_path().has_value();
}

Result<void> delete_model(ModelCommandContext& context, std::string_view model_id)
{
    auto& store = context.models->settings_store();
    // Only the selected model has to be unloaded and deselected; deleting another one leaves the
    // loaded engine and the selection alone.
    if (settings::get_settings(store).selected_model == model_id) {
        if (context.transcription) {
            if (context.transcription->is_file_job_running())
                return Error(kFileTranscribingText);
            if (auto unloaded = context.transcription->unload_model(); unloaded.is_error())
                return Error::format("Failed to unload model: {}", unloaded.error().message());
        }
        // The selection is cleared after the unload and before the files go, so a refused or
        // failed unload returns with selection and files untouched.
        settings::update_settings(store, [](settings::AppSettings& s) { s.selected_model.clear(); });
    }
    auto deleted = context.models->delete_model(model_id);
    if (deleted.is_error())
        log::error(kLogTarget, "Model delete failed for {}: {}", model_id, deleted.error().message());
    return deleted;
}

Json get_retired_models(ModelManager& manager)
{
    Json list = Json::array();
    for (auto const& entry : managers::model::retired_models()) {
        if (!manager.models_dir_has_any(entry.files))
            continue;
        Json item = Json::object();
        item["id"] = entry.id;
        item["name"] = entry.name;
        item["size_mb"] = entry.size_mb;
        item["replacement_repo"] = managers::model::replacement_repo(entry);
        list.push_back(std::move(item));
    }
    return list;
}

Result<void> delete_retired_model(ModelManager& manager, std::string_view model_id)
{
    return manager.delete_retired_model(model_id);
}

Result<void> switch_active_model(ModelCommandContext& context, std::string_view model_id)
{
    auto& transcription = *context.transcription;
    if (transcription.is_file_job_running())
        return Error(kFileTranscribingText);
    // The guard lives in this local until the function returns, so it covers both the settings
    // change and the load. It is taken before anything is written, and a call that gets no mark
    // changes nothing.
    auto const mark = transcription.begin_loading();
    if (!mark)
        return Error(mark.error());

    auto& manager = *context.models;
    auto const info = manager.get_model_info(model_id);
    if (!info)
        return Error::format("Model not found: {}", model_id);
    // Both lookups come before the settings write, so an unknown id or a model not yet downloaded
    // leaves the selection as it was.
    if (!info->is_downloaded)
        return Error::format("Model not downloaded: {}", model_id);

    auto& store = manager.settings_store();
    std::string previous;
    // The old selection is read in the same callback that replaces it, so the rollback below
    // restores the very value this call overwrote.
    auto const written = settings::update_settings(store, [&](settings::AppSettings& s) {
        previous = s.selected_model;
        s.selected_model = std::string(model_id);
    });

    // With immediate unloading nothing is loaded now. The event has to be sent here because
    // `load_model`, which emits the state events of a load, is not called.
    if (written.model_unload_timeout == settings::ModelUnloadTimeout::Immediately) {
        manager.send<events::ModelStateChanged>(
            managers::model::ModelStateEvent { "selection_changed", std::string(model_id), info->name, std::nullopt });
        log::info(kLogTarget, "Model selection changed to {} (not loading — unload set to Immediately).", model_id);
        return {};
    }

    auto loaded = transcription.load_model(std::string(model_id));
    if (loaded.is_error()) {
        auto const& message = loaded.error().message();
        if (context.notices)
            context.notices->raise_notice(
                managers::model::model_load_failed_notice(manager, model_id, message, notices::NoticeSource::Model));
        // The rollback touches only the selection and leaves the other settings in the record
        // alone.
        settings::update_settings(store, [&](settings::AppSettings& s) { s.selected_model = previous; });
        return Error(message);
    }
    return {};
}

}
