// Files of models that leave the disk: deletion of a registry model and of a retired model's
// left-over files, and the table of retired models.

#include "catalog/catalog.hpp"
#include "managers/model/catalog_models.hpp"
#include "managers/model/model_manager.hpp"
#include "utils/logging.hpp"

namespace korvid::managers::model {

namespace fs = std::filesystem;

namespace {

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

RetiredModelEntry const* find_retired_model(std::string_view id)
{
    for (auto const& entry : retired_table())
        if (entry.id == id)
            return &entry;
    return nullptr;
}

std::string replacement_repo(RetiredModelEntry const& entry)
{
    return fmt::format("{}/{}", catalog::catalog_organisation(catalog::catalog()), entry.replacement_repo_name);
}

Result<void> ModelManager::delete_model(std::string_view id)
{
    auto const info = get_model_info(id);
    if (!info)
        return Error::format("Model not found: {}", id);

    if (auto const* hub = info->hugging_face()) {
        // The snapshot entries of this file; shared blobs are left to the hub cache's own clean-up.
        for (auto const& copy : hub_cached_copies(hub_cache_dirs(), hub->repo_id, hub->revision, info->filename)) {
            log::info(kLogTarget, "Deleting HF cache file at: {}", copy.string());
            TRY(remove_path(copy));
        }
    }
    for (auto const& path : { m_models_dir / info->filename, m_models_dir / (info->filename + kPartialSuffix) }) {
        if (info->filename.empty() || !path_exists(path))
            continue;
        log::info(kLogTarget, "Deleting model file at: {}", path.string());
        std::error_code error;
        fs::remove(path, error);
        if (error)
            return Error(error.message());
    }

    refresh_download_states();
    if (info->is_custom) {
        std::lock_guard lock(m_registry_mutex);
        if (m_available_models.erase(info->id) > 0)
            log::debug(kLogTarget, "ModelManager: removed custom model from available models");
    }
    emit(kModelDeletedEvent, info->id);
    return {};
}

Result<void> ModelManager::delete_retired_model(std::string_view id)
{
    auto const* entry = find_retired_model(id);
    if (!entry) {
        auto const message = fmt::format("Not a retired model: {}", id);
        log::error(kLogTarget, "Retired model delete failed for {}: {}", id, message);
        return Error(message);
    }
    for (auto const name : entry->files) {
        for (auto const suffix : { "", ".partial", ".extracting" }) {
            auto const path = m_models_dir / (std::string(name) + suffix);
            auto removed = remove_path(path);
            if (removed.is_error()) {
                log::error(kLogTarget, "Retired model delete failed for {}: {}", id, removed.error().message());
                return std::move(removed).error();
            }
            if (removed.value())
                log::info(kLogTarget, "Deleted retired model files at {}", path.string());
        }
    }
    return {};
}

}
