#pragma once

// What the registration's files share: the state every body reaches, the named types that
// travel as arguments, the managed state a body may take, and the helpers of its groups.

#include "lib/commands/binder.hpp"
#include "lib/commands/registration.hpp"
#include "lib/interface/types.hpp"

#include "clipboard/input.hpp"
#include "commands/audio/audio_commands.hpp"
#include "commands/models/model_commands.hpp"
#include "korvid/settings/korvid_settings.hpp"
#include "notices/notice.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace korvid::local_llm {
class LocalLlm;
}

namespace korvid::commands {

namespace sc = shortcut::settings_commands;

// The history commands that queue background work: the history with its job queue.
struct HistoryJobs {
    history::HistoryCommandContext* context { nullptr };
};
// The model commands that load or unload: the model manager and the transcription manager.
struct ModelsWithTranscription {
    models::ModelCommandContext* context { nullptr };
};

// Everything the bodies reach, kept alive by every entry.
struct State {
    explicit State(CommandServices);

    CommandServices services;
    settings::SettingsStore& settings;
    std::shared_ptr<events::EventEmitter> events;
    sc::SettingsCommandContext settings_context;
    app::AppCommandContext app_context;
    audio::AudioCommandContext audio_context;
    models::ModelCommandContext model_context;
    std::optional<history::HistoryCommandContext> history_context;
    std::shared_ptr<clipboard::input::InputSimulationState> input;
    HistoryJobs history_jobs;
    ModelsWithTranscription models_with_transcription;
};

using StatePtr = std::shared_ptr<State>;
using Registry = Binder<State>;

// The answer of an audio command whose blocking task ended abnormally.
inline constexpr char kAudioTaskFailure[] = "audio task join failed: {}";

// The text of a command whose subsystem has not been built into this program yet.
Error unavailable(std::string_view command, std::string_view subsystem);

// The `AppSettings` key of a member, for the rows that name the setting they store.
std::string_view settings_key_of(void const* member_address, settings::AppSettings const& probe);

// A settings command that stores its one argument in one field, without side effect. The row
// names the setting; the member must be that setting's.
template<typename T>
void field(Registry& r, std::string_view name, T settings::AppSettings::*member)
{
    static settings::AppSettings const probe {};
    auto const& row = r.row(name);
    auto const key = settings_key_of(&(probe.*member), probe);
    if (!row.setting || *row.setting != key)
        binding::misfit(name, "the body stores `" + std::string(key) + "`, the description names "
                + (row.setting ? "`" + *row.setting + "`" : std::string("no setting")));
    r.bind(name, [state = r.context(), member](T value) -> Result<void> {
        TRY(sc::change_settings(state->settings, [&](settings::AppSettings& s) { s.*member = std::move(value); }));
        return {};
    });
}

// The groups of rows, in registration order.
void register_settings(Registry&);
void register_product(Registry&);
void register_engine_and_switches(Registry&);
void register_application(Registry&);
void register_models(Registry&);
void register_audio(Registry&);
void register_transcription_history_notices(Registry&);

}

// ---- Named argument types ----

namespace korvid::commands {

#define KORVID_DESCRIBED(Type, registration)                                                         \
    template<>                                                                                       \
    struct Described<Type> {                                                                         \
        static TypeRef describe(interface::TypeMap& m) { return interface::types::registration(m); } \
    }

KORVID_DESCRIBED(settings::ShortcutActivation, shortcut_activation);
KORVID_DESCRIBED(settings::LanguageDetectionMode, language_detection_mode);
KORVID_DESCRIBED(settings::PostProcessApiFormat, post_process_api_format);
KORVID_DESCRIBED(settings::AppCategory, app_category);
KORVID_DESCRIBED(settings::Translucency, translucency);
KORVID_DESCRIBED(settings::VadBackend, vad_backend);
KORVID_DESCRIBED(settings::ChineseScript, chinese_script);
KORVID_DESCRIBED(settings::TranscribeAcceleratorSetting, transcribe_accelerator_setting);
KORVID_DESCRIBED(settings::LogLevel, log_level);
KORVID_DESCRIBED(settings::ModelUnloadTimeout, model_unload_timeout);
KORVID_DESCRIBED(settings::SessionOverride, session_override);
KORVID_DESCRIBED(settings::LLMPrompt, llm_prompt);

#undef KORVID_DESCRIBED

// The profile screen's record is read tolerantly, as the settings store reads it.
template<>
struct Described<settings::KorvidSettings> {
    static TypeRef describe(interface::TypeMap& m) { return interface::types::korvid_settings(m); }
    static Result<settings::KorvidSettings> read(Json const& value) { return settings::parse_korvid_settings_arg(value); }
};
template<>
struct Described<notices::NoticeSource> {
    static TypeRef describe(interface::TypeMap& m) { return interface::types::notice_source(m); }
    static Result<notices::NoticeSource> read(Json const&);
};
template<>
struct Described<notices::NoticeCode> {
    static TypeRef describe(interface::TypeMap& m) { return interface::types::notice_code(m); }
    static Result<notices::NoticeCode> read(Json const&);
};

// ---- Managed state ----

// Where each one lives in `State`, or the answer when it is absent: registration.cpp.

#define KORVID_MANAGED(Type)                                              \
    template<>                                                            \
    struct ManagedState<Type> {                                           \
        static Result<Type*> find(State&, std::string_view command);      \
    }

KORVID_MANAGED(managers::transcription::TranscriptionManager);
KORVID_MANAGED(managers::model::ModelManager);
KORVID_MANAGED(ModelsWithTranscription);
KORVID_MANAGED(managers::history::HistoryManager);
KORVID_MANAGED(history::HistoryCommandContext);
KORVID_MANAGED(HistoryJobs);
KORVID_MANAGED(audio::AudioCommandContext);
KORVID_MANAGED(local_llm::LocalLlm);
KORVID_MANAGED(sc::AppHooks);
KORVID_MANAGED(sc::ShortcutOperations);

#undef KORVID_MANAGED

}
