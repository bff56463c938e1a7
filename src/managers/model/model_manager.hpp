#pragma once

// `ModelManager` owns the registry of every speech model the program knows: the built-in
// models, the catalog's speech models, and the model files found in the models folder and in the
// shared model-hub cache. It says which models are on disk, resolves a model id to its file and
// keeps the selected model pointing at one that is really there.

#include "managers/model/hub_cache.hpp"
#include "managers/model/model_info.hpp"
#include "events/send.hpp"
#include "notices/notice.hpp"
#include "utils/cancel.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvid::settings {
class SettingsStore;
}

namespace korvid::managers::model {

inline constexpr char kModelsFolderName[] = "models";
inline constexpr char kPartialSuffix[] = ".partial";
inline constexpr char kShippedModelsFolder[] = "resources/models";

// Where the built-in models are downloaded from: whisper.cpp's model repository on the model hub,
// below the hub's endpoint (`HF_ENDPOINT` or the public hub), like every other hub download.
inline constexpr char kBuiltinModelRepository[] = "ggerganov/whisper.cpp";

// The digests of the built-in files as whisper.cpp 1.9.1 publishes them in its models/README.md:
// SHA-1, the only digest it names. A built-in file without one has no download source: its entry
// is "Local", a file the user may copy into the models folder.
struct PinnedDigest {
    std::optional<std::string> sha256;
    std::optional<std::string> sha1;
};
using PinnedDigests = std::map<std::string, PinnedDigest, std::less<>>;
PinnedDigests const& pinned_builtin_digests();

// The payload of "model-state-changed", sent by the model switch and the transcription manager.
struct ModelStateEvent {
    std::string event_type;
    std::optional<std::string> model_id;
    std::optional<std::string> model_name;
    std::optional<std::string> error;
    Json to_json() const;
};

using ModelRegistry = std::unordered_map<std::string, ModelInfo>;

// Models of an older generation whose files may still lie in the models folder.
struct RetiredModelEntry {
    std::string_view id;
    std::string_view name;
    std::vector<std::string_view> files; // files or folders inside the models folder
    std::string_view replacement_repo_name;
    std::uint64_t size_mb;
};

std::span<RetiredModelEntry const> retired_models();
// The full repository: the catalog's organisation, "/", the name part.
std::string replacement_repo(RetiredModelEntry const&);
RetiredModelEntry const* find_retired_model(std::string_view id);

// The five built-in models, in their order, from the hub at `endpoint` with the given digests.
std::vector<ModelInfo> builtin_models(std::string_view endpoint, PinnedDigests const& digests);

// The first character upper-cased by the full Unicode mapping ("ß" -> "SS"), the rest unchanged.
std::string capitalize_word(std::string_view word);
// "My_Model-v2" -> "My Model V2".
std::string custom_model_display_name(std::string_view id);

struct ModelManagerOptions {
    std::function<Result<std::filesystem::path>()> app_data_dir;
    // The application's resource folder, where "resources/models/" is looked for; none when the
    // program ships no resources.
    std::optional<std::filesystem::path> resource_dir;
    std::function<HubCacheInputs()> hub_inputs;
    std::vector<std::string> shipped_model_files { "ggml-small.bin" };
    // Tests put digests of their own content in place of the published ones.
    PinnedDigests builtin_digests { pinned_builtin_digests() };

    static ModelManagerOptions from_process(std::optional<std::filesystem::path> resource_dir);
};

class ModelManager {
public:
    // Builds the registry (built-ins, catalog, models folder, hub cache), copies shipped model
    // files, refreshes the download states and checks the selection.
    static Result<std::shared_ptr<ModelManager>> create(settings::SettingsStore&, std::shared_ptr<events::EventEmitter>,
        ModelManagerOptions);

    ModelManager(ModelManager const&) = delete;
    ModelManager& operator=(ModelManager const&) = delete;
    ~ModelManager();

    // Watches the models folder while the window is open: a file that arrives there (copied,
    // moved in, renamed), goes or changes is picked up by a rescan once the folder has been quiet
    // for `settle`, which emits "models-updated". Unfinished downloads and hidden files are
    // ignored. A second call changes nothing.
    Result<void> watch_models_folder(std::chrono::milliseconds settle = std::chrono::milliseconds(500));

    std::filesystem::path const& models_dir() const { return m_models_dir; }
    settings::SettingsStore& settings_store() { return m_settings; }
    std::vector<std::filesystem::path> hub_cache_dirs() const;

    // Copies, every registry entry in display order.
    std::vector<ModelInfo> get_available_models() const;
    std::optional<ModelInfo> get_model_info(std::string_view id) const;

    // The complete file of a downloaded model, or the reason there is none.
    Result<std::filesystem::path> get_model_path(std::string_view id);
    std::optional<std::filesystem::path> language_detector_path() const;
    void drop_vanished_model(std::string_view id);

    // What a loaded model reports about itself replaces what the catalog or the file name
    // promised. An empty language list keeps the known languages.
    struct LoadedCapabilities {
        bool supports_streaming { false };
        bool supports_translation { false };
        bool supports_language_detection { false };
        std::vector<std::string> languages;
    };
    void apply_loaded_capabilities(std::string_view id, LoadedCapabilities const&);

    void refresh_download_states();
    void auto_select_model();
    bool models_dir_has_any(std::span<std::string_view const> names) const;

    // Discovery on a registry map that no other thread can reach.
    static Result<void> discover_custom_models(std::filesystem::path const& models_dir, ModelRegistry&);
    static void discover_hf_cache_models(std::vector<std::filesystem::path> const& cache_dirs, ModelRegistry&);

    void rescan_local_models();
    void cancel_download(std::string_view id);
    Result<void> delete_model(std::string_view id);
    Result<void> delete_retired_model(std::string_view id);

    // A download in progress: its token under the model id, and the entry marked as downloading.
    // None while another download of the id runs: two transfers never write one partial file.
    std::optional<utils::CancelToken> begin_download(std::string_view id);
    // Drops the id's token; `downloaded` also marks the entry as complete (no partial file).
    void end_download(std::string_view id, std::optional<bool> downloaded = std::nullopt);

    // Sends to the web views; a failed send is dropped, the operation behind it stands.
    template<typename E>
    void send(typename E::Payload const& payload) const
    {
        events::send_through<E>([this](std::string_view name, Json const& json) { emit(name, json); }, payload);
    }
    // The channel under `send`, for the download paths that carry it as a function.
    void emit(std::string_view event, Json const& payload) const;

private:
    ModelManager(settings::SettingsStore&, std::shared_ptr<events::EventEmitter>, ModelManagerOptions,
        std::filesystem::path models_dir, ModelRegistry);

    Result<void> copy_shipped_models();

    settings::SettingsStore& m_settings;
    std::shared_ptr<events::EventEmitter> m_events;
    ModelManagerOptions m_options;
    std::filesystem::path m_models_dir;

    mutable std::mutex m_registry_mutex;
    ModelRegistry m_available_models;

    mutable std::mutex m_downloads_mutex;
    std::unordered_map<std::string, utils::CancelToken> m_active_downloads;

    std::atomic<bool> m_rescan_in_progress { false };
    std::mutex m_language_detector_lock;

    struct FolderWatch;
    struct FolderWatchEnd {
        void operator()(FolderWatch*) const;
    };
    std::unique_ptr<FolderWatch, FolderWatchEnd> m_folder_watch;
};

// The notice of a failed model load: "<model name>: <error>", or the error alone.
notices::Notice model_load_failed_notice(ModelManager const&, std::string_view model_id, std::string const& error,
    notices::NoticeSource);

}
