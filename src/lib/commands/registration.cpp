/*
 * Builds the command table and the state behind it. `register_commands` fills the gaps in the
 * supplied services, moves them into one State, and lets seven register functions add their
 * entries, which `make_command_dispatcher` then wraps. When a command takes a `Managed` parameter,
 * the matching `ManagedState::find` picks the object out of State or answers an error that names
 * what is absent. The contexts inside State refer to each other by reference and pointer, so the
 * defaults must be in place before State is built, and State must not move afterwards.
 */
#include "lib/commands/registration.hpp"

#include "lib/commands/registry.hpp"

#include "korvid/local_llm/local_llm.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "notices/notice_store.hpp"
#include "platform/wayland/session_layers.hpp"

namespace korvid::commands {

using settings::AppSettings;

// The model commands' view of the transcription manager.
class TranscriptionAdapter final : public models::TranscriptionControl {
public:
    // Keeps a reference and takes no ownership, so the manager has to outlive every adapter made
    // for it.
    explicit TranscriptionAdapter(managers::transcription::TranscriptionManager& manager) : m_manager(manager) {}
    // The job queue keeps the manager's busy flag while a file job is queued or running.
    bool is_file_job_running() const override { return m_manager.is_busy(); }
    Result<models::LoadingGuard> begin_loading() override { return m_manager.begin_loading(); }
    Result<void> load_model(std::string const& model_id) override { return m_manager.load_model(model_id); }
    Result<void> unload_model() override
    {
        // The interface expects a Result but nothing from the manager's call is examined, so
        // unloading through the adapter always reports success.
        m_manager.unload_model();
        return {};
    }

private:
    managers::transcription::TranscriptionManager& m_manager;
};

// Lets other code obtain the adapter as a `TranscriptionControl` without seeing its class, which
// is defined only in this source file. The returned object is shared, the manager behind it is
// merely borrowed.
std::shared_ptr<models::TranscriptionControl> make_transcription_control(managers::transcription::TranscriptionManager& manager)
{
    return std::make_shared<TranscriptionAdapter>(manager);
}

// `s` is moved from in the first initialiser, so everything after it must read `services` instead.
// Later members build on earlier ones: the contexts take `settings` and `*events`, and a member's
// place in the class declaration, not in this list, decides when it is set up. `services.settings`
// must not be null. Missing events or input are replaced with a null emitter and an empty
// simulation state, which is why both can be dereferenced freely.
State::State(CommandServices s)
    : services(std::move(s))
    , settings(*services.settings)
    , events(services.events ? services.events : std::make_shared<events::NullEventEmitter>())
    , settings_context { settings, *events, services.hooks, services.shortcuts, services.transcription }
    , app_context { settings, services.app_data_dir, services.log_dir, services.open_path }
    // The backend is fixed here: commands on the pool would otherwise race to pick it.
    , audio_context { settings, services.recording, vesko::recorder::default_backend(), std::nullopt, services.resource_dir }
    , input(services.input ? services.input : std::make_shared<clipboard::input::InputSimulationState>())
{
    // If the folder lookup fails, `app_data_folder` stays the empty optional given in the
    // initialiser list, and construction goes on.
    if (auto folder = services.app_data_dir(); folder)
        audio_context.app_data_folder = folder.value();
    // Without a history store the context stays empty, and that emptiness is what the history
    // lookups below test. The job queue may be absent even when the store is present, so it is
    // checked separately.
    if (services.history)
        history_context.emplace(history::HistoryCommandContext { *services.history, settings, *events, services.jobs });
    model_context.models = services.models;
    model_context.notices = services.notices;
    model_context.downloads = services.downloads;
    if (services.transcription)
        model_context.transcription = std::make_shared<TranscriptionAdapter>(*services.transcription);
    // Points at the value inside the optional, and the next line at another member of this same
    // State. Copying or moving State, or filling `history_context` anew, would leave such pointers
    // aimed at the wrong object; `make_shared` in `register_commands` constructs it in its final
    // place.
    history_jobs.context = history_context ? &*history_context : nullptr;
    models_with_transcription.context = &model_context;
}

// The sentence has "are" built in, so `subsystem` must be a plural. For example,
// "korvid_window_info" with "window styles" gives "Command korvid_window_info is not available:
// window styles are not part of this build".
Error unavailable(std::string_view command, std::string_view subsystem)
{
    return Error::format("Command {} is not available: {} are not part of this build", command, subsystem);
}

// Finds a setting's name by comparing addresses: the macro expands to one `if` per listed field.
// `member_address` must point into the very `probe` passed here, since the same member of another
// AppSettings object lies elsewhere and matches nothing. An address that matches no listed field
// gives an empty view.
std::string_view settings_key_of(void const* member_address, AppSettings const& probe)
{
// For a field called `auto_submit` this becomes a comparison with `&probe.auto_submit` that
// returns "auto_submit". The returned view stays valid because `#name` makes a string literal. The
// field list also supplies a reader and a rule, which are ignored here.
#define KORVID_SETTING_KEY(name, reader, rule)                    \
    if (member_address == static_cast<void const*>(&probe.name)) \
        return #name;
    KORVID_APP_SETTINGS_FIELDS(KORVID_SETTING_KEY)
#undef KORVID_SETTING_KEY
    return {};
}

// `parameter` is the name shown to the caller, such as `modelManager`, and not a C++ type name, so
// the lookups below pass it as literal text.
Error state_not_managed(std::string_view parameter, std::string_view command)
{
    return Error::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        parameter, command);
}

// ---- Named argument types with readers of their own ----

namespace {

template<typename E>
Result<E> read_named(Json const& value, std::vector<json::VariantName<E>> const& names)
{
    return json::read_enum(value, std::span<json::VariantName<E> const>(names));
}

}

Result<notices::NoticeSource> Described<notices::NoticeSource>::read(Json const& value)
{
    // The table is built on the first call and reused; initialising a function's static variable
    // is thread-safe in C++. The sources are listed by hand, so a new NoticeSource has to be added
    // here, or its name is missing from the table.
    static auto const names = [] {
        std::vector<json::VariantName<notices::NoticeSource>> names;
        for (auto source : { notices::NoticeSource::Dictation, notices::NoticeSource::File, notices::NoticeSource::Model,
                 notices::NoticeSource::Shortcut })
            names.push_back({ notices::stored_name(source), source });
        return names;
    }();
    return read_named(value, names);
}

Result<notices::NoticeCode> Described<notices::NoticeCode>::read(Json const& value)
{
    static auto const names = [] {
        std::vector<json::VariantName<notices::NoticeCode>> names;
        // Walks the codes by number, from 0 up to and including `kLastNoticeCode`, so a last code
        // of 3 would give four names. This needs the enumerators to run from 0 without gaps and
        // `kLastNoticeCode` to be kept at the highest one; a code added beyond it would have no
        // name here.
        for (int code = 0; code <= static_cast<int>(notices::kLastNoticeCode); ++code) {
            auto const value = static_cast<notices::NoticeCode>(code);
            names.push_back({ notices::stored_name(value), value });
        }
        return names;
    }();
    return read_named(value, names);
}

// ---- Managed state ----

Result<managers::transcription::TranscriptionManager*> ManagedState<managers::transcription::TranscriptionManager>::find(
    State& state, std::string_view command)
{
    if (!state.services.transcription)
        return state_not_managed("transcriptionManager", command);
    return state.services.transcription;
}

Result<managers::model::ModelManager*> ManagedState<managers::model::ModelManager>::find(State& state, std::string_view command)
{
    if (!state.model_context.models)
        return state_not_managed("modelManager", command);
    return state.model_context.models.get();
}

Result<ModelsWithTranscription*> ManagedState<ModelsWithTranscription>::find(State& state, std::string_view command)
{
    // The model manager is checked first, so when both are missing the error names `modelManager`.
    // Passing both tests is what lets the commands use `context->context` without checking again.
    if (!state.model_context.models)
        return state_not_managed("modelManager", command);
    if (!state.model_context.transcription)
        return state_not_managed("transcriptionManager", command);
    return &state.models_with_transcription;
}

Result<managers::history::HistoryManager*> ManagedState<managers::history::HistoryManager>::find(State& state, std::string_view command)
{
    if (!state.services.history)
        return state_not_managed("historyManager", command);
    return state.services.history;
}

Result<history::HistoryCommandContext*> ManagedState<history::HistoryCommandContext>::find(State& state, std::string_view command)
{
    if (!state.history_context)
        return state_not_managed("historyManager", command);
    return &*state.history_context;
}

Result<HistoryJobs*> ManagedState<HistoryJobs>::find(State& state, std::string_view command)
{
    // The store is tested before the queue because the queue pointer lives inside the history
    // context. Once both tests pass, `history_jobs.context` is known to be set.
    if (!state.history_context)
        return state_not_managed("historyManager", command);
    if (!state.history_context->jobs)
        return state_not_managed("jobs", command);
    return &state.history_jobs;
}

Result<audio::AudioCommandContext*> ManagedState<audio::AudioCommandContext>::find(State& state, std::string_view command)
{
    // The audio context itself always exists in State, so the test is on the recording manager
    // within it.
    if (!state.audio_context.manager)
        return state_not_managed("recordingManager", command);
    return &state.audio_context;
}

Result<local_llm::LocalLlm*> ManagedState<local_llm::LocalLlm>::find(State& state, std::string_view command)
{
    if (!state.services.local_llm)
        return state_not_managed("localLlm", command);
    return state.services.local_llm.get();
}

Result<sc::AppHooks*> ManagedState<sc::AppHooks>::find(State& state, std::string_view command)
{
    // Hooks and shortcuts report a missing service through `unavailable`, naming a part that this
    // build lacks, where the other lookups use the "state not managed" message.
    if (!state.services.hooks)
        return unavailable(command, "window styles");
    return state.services.hooks.get();
}

Result<sc::ShortcutOperations*> ManagedState<sc::ShortcutOperations>::find(State& state, std::string_view command)
{
    if (!state.services.shortcuts)
        return unavailable(command, "global shortcuts");
    return state.services.shortcuts.get();
}

// Fills in what the caller left out and then registers every command. `services.settings` is the
// one service that must be given, since it is dereferenced without a check. The defaults have to
// be set before State is built, because its constructor copies the folder callbacks into the
// contexts and calls `app_data_dir` straight away.
std::vector<CommandEntry> register_commands(CommandServices services)
{
    if (!services.app_data_dir || !services.log_dir || !services.open_path) {
        // The process-wide context is built only if at least one of the three callbacks is
        // missing, and each is replaced only where it is empty, so a caller can override one and
        // keep the defaults for the others.
        auto const process = app::process_app_context(*services.settings);
        if (!services.app_data_dir)
            services.app_data_dir = process.app_data_dir;
        if (!services.log_dir)
            services.log_dir = process.log_dir;
        if (!services.open_path)
            services.open_path = process.open_path;
    }
    if (!services.clock)
        services.clock = utils::system_clock();
    if (!services.notices)
        services.notices = std::make_shared<notices::NoticeStore>(services.events);
    // Only stores the opener. The session's input is opened later, when
    // `initialize_input_injection` or another user of the opener calls it.
    if (!services.open_input_simulator)
        services.open_input_simulator = [] { return platform::wayland::open_session_input(); };
    // `services` is moved from here and must not be read afterwards; the registered commands reach
    // the services through the State.
    Registry registry(std::make_shared<State>(std::move(services)), interface::describe_commands());
    // The calls follow the row numbers given at the head of the register files, from row 1 to row
    // 154, so a group added in between should be called in its row's place.
    register_settings(registry);
    register_product(registry);
    register_engine_and_switches(registry);
    register_application(registry);
    register_models(registry);
    register_audio(registry);
    register_transcription_history_notices(registry);
    return registry.take();
}

std::unique_ptr<CommandDispatcher> make_command_dispatcher(CommandServices services)
{
    return std::make_unique<CommandDispatcher>(register_commands(std::move(services)));
}

}
