// Rows 132 to 154: transcription, history, platform and notices, then the desktop session's
// and the first start's commands.

#include "lib/commands/registry.hpp"

#include "language_detection/policy.hpp"
#include "lib/cli_verbs.hpp"
#include "managers/transcription/commands.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "notices/notice_store.hpp"
#include "platform/system/system.hpp"
#include "platform/wayland/binding_instructions.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "platform/wayland/session_roads.hpp"
#include "platform/wayland/session_layers.hpp"
#include "utils/logging.hpp"

namespace korvid::commands {

using managers::transcription::TranscriptionManager;
using settings::AppSettings;

// Ties each command name to a lambda that unpacks the arguments and calls the module that does the
// work. Lambdas that capture `st` read the shared State directly. A `Managed<T>` parameter is
// looked up through `ManagedState<T>::find` in registration.cpp, which answers an error when the
// service behind it was not supplied, so the bodies use such a parameter without a null test.
void register_transcription_history_notices(Registry& r)
{
    auto const st = r.context();
    r.bind("set_model_unload_timeout", [st](settings::ModelUnloadTimeout timeout) {
        managers::transcription::set_model_unload_timeout(st->settings, timeout);
        // The command answers nothing: a store that cannot be written keeps the value for this run.
        if (auto saved = sc::save_settings(st->settings); saved.is_error())
            log::warn(kLogTarget, "Failed to save the model unload timeout: {}", saved.error().message());
    });
    r.bind("get_model_load_status", [](Managed<TranscriptionManager> manager) -> Result<Json> {
        auto current = manager->get_current_model();
        // Both fields come from the one `current` value read above, so they cannot contradict each
        // other. With no model loaded the answer is `is_loaded` false and `current_model` null;
        // with one loaded it is true and the model's id.
        return Json { { "is_loaded", current.has_value() }, { "current_model", current ? Json(*current) : Json(nullptr) } };
    });
    r.bind("get_language_status", [st](std::string id, Managed<managers::model::ModelManager> models) {
        return language_detection::language_status_to_json(managers::transcription::get_language_status(st->settings, *models, id));
    });
    r.bind("unload_model_manually", [](Managed<TranscriptionManager> manager) { return manager->unload_model_manually(); });

    using history::HistoryCommandContext;
    r.bind("get_history_entries", [](std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit,
                                      Managed<HistoryCommandContext> history) {
        return history::get_history_entries(*history, cursor, limit);
    });
    r.bind("toggle_history_entry_saved",
        [](std::int64_t id, Managed<HistoryCommandContext> history) { return history::toggle_history_entry_saved(*history, id); });
    r.bind("get_audio_file_path",
        [](std::string name, Managed<HistoryCommandContext> history) { return history::get_audio_file_path(*history, name); });
    r.bind("delete_history_entry",
        [](std::int64_t id, Managed<HistoryCommandContext> history) { return history::delete_history_entry(*history, id); });
    // The three commands that take `HistoryJobs` need more than the other history commands: its
    // lookup demands a job queue as well as a history store. It also guarantees that
    // `jobs->context` is not null, because that pointer is set exactly when the history context
    // exists.
    r.bind("retry_history_entry_transcription", [](std::int64_t id, Managed<HistoryJobs> jobs) {
        history::retry_history_entry_transcription(*jobs->context, id);
    });
    r.bind("cancel_history_entry_transcription", [](std::int64_t id, Managed<HistoryJobs> jobs) {
        history::cancel_history_entry_transcription(*jobs->context, id);
    });
    r.blocking("transcribe_file",
        [](std::string path, Managed<HistoryJobs> jobs) { return history::transcribe_file(*jobs->context, path); },
        "Failed to read the file: {}");
    r.bind("update_history_limit",
        [](std::uint64_t limit, Managed<HistoryCommandContext> history) { return history::update_history_limit(*history, limit); });
    r.bind("update_recording_retention_period", [](std::string period, Managed<HistoryCommandContext> history) {
        return history::update_recording_retention_period(*history, period);
    });

    r.bind("is_laptop", []() -> Result<bool> { return false; });

    r.bind("get_active_notices", [st] {
        // Starting from an explicit array makes the answer `[]` when no notice is active; a
        // default-built Json would be null.
        Json list = Json::array();
        for (auto const& notice : st->services.notices->active())
            list.push_back(to_json(notice));
        return list;
    });
    // Both arguments arrive as stored names and are turned into enum values by the `Described`
    // readers in registration.cpp. The filter limits the clearing to this one code, so other
    // notices from the same source are not addressed.
    r.bind("dismiss_notice", [st](notices::NoticeSource source, notices::NoticeCode code) {
        st->services.notices->clear(source, notices::NoticeCodeFilter::only(code));
    });
    r.bind("dismiss_overlay_notice", [st] { st->services.notices->dismiss_overlay_notice(); });
    r.bind("get_shortcut_binding_instructions", [st] {
        namespace wl = platform::wayland;
        // One copy of the settings serves the whole answer, so a change made meanwhile cannot mix
        // old and new keys. The variable shares its name with the namespace, yet
        // `settings::default_bindings()` below still compiles, because name lookup before `::`
        // ignores variables.
        auto const settings = settings::get_settings(st->settings);
        // Every binding, in the built-in order, with the verbs that stand for its key.
        std::vector<wl::BindingVerbs> verbs;
        for (auto const& builtin : settings::default_bindings()) {
            auto const stored = settings.bindings.find(builtin.id);
            // A built-in binding that is absent from the stored settings falls back to its default
            // keys, so each built-in still gets an entry.
            auto const keys = stored != settings.bindings.end() ? stored->second.current_binding : builtin.current_binding;
            auto flag = [&](CliVerbKind kind) { return std::string(cli_verb_flag(builtin.id, kind)); };
            // An empty flag means the binding has no verb of that kind. A binding with a cancel
            // verb has one action only, so that verb fills both the press and the toggle slot and
            // the release slot stays empty. Every other binding gets its separate press, release
            // and toggle flags.
            auto const cancel = flag(CliVerbKind::Cancel);
            if (!cancel.empty())
                verbs.push_back({ builtin.id, keys, cancel, {}, cancel });
            else
                verbs.push_back({ builtin.id, keys, flag(CliVerbKind::Press), flag(CliVerbKind::Release), flag(CliVerbKind::Toggle) });
        }
        // The instructions quote a command to run, so they need some program name: when the
        // executable's path cannot be found, `running_program()` supplies it.
        auto const executable = platform::system::executable_path();
        auto const desktop = wl::detect_desktop(wl::session_capabilities(), wl::process_desktop_environment());
        auto const instructions = wl::binding_instructions(desktop,
            (executable ? *executable : platform::system::running_program()).string(), verbs);
        Json bindings = Json::array();
        // Entry i of the instructions is paired with `verbs[i]` to find the keys for the trigger
        // text. This relies on `binding_instructions` answering one entry per verb, in the order
        // given; filtering or sorting there would attach the wrong trigger or read past the end of
        // `verbs`.
        for (std::size_t i = 0; i < instructions.bindings.size(); ++i) {
            auto const& lines = instructions.bindings[i];
            bindings.push_back({ { "id", lines.id }, { "lines", lines.lines }, { "toggle_command", lines.toggle_command },
                { "trigger_description", wl::portal_trigger_for(verbs[i].binding) } });
        }
        return Json { { "desktop", wl::desktop_name(instructions.desktop) }, { "config_file", instructions.config_file },
            { "bindings", bindings } };
    });
    r.bind("get_session_diagnostics", [] {
        namespace wl = platform::wayland;
        auto const& capabilities = wl::session_capabilities();
        // The desktop is detected from the same two inputs as in the binding instructions, so both
        // commands name the same desktop.
        auto const desktop = wl::detect_desktop(capabilities, wl::process_desktop_environment());
        Json mechanisms = Json::array();
        // Every mechanism is listed, whether or not it has a version: one without gets a null
        // `version`, which lets the reader tell a missing interface from one that was not looked
        // for.
        for (auto const& [interface, version] : wl::mechanisms(capabilities))
            mechanisms.push_back({ { "interface", interface }, { "version", version ? Json(version) : Json(nullptr) } });
        auto const roads = wl::session_roads(capabilities, desktop);
        return Json { { "session", wl::session_name(capabilities.session) }, { "reason", capabilities.reason },
            { "display", capabilities.display }, { "desktop", wl::desktop_name(desktop) }, { "mechanisms", mechanisms },
            { "roads", { { "typing", roads.typing }, { "clipboard", roads.clipboard }, { "shortcuts", roads.shortcuts },
                           { "foreground_app", roads.foreground_app }, { "overlay", roads.overlay } } } };
    });
    field(r, "change_session_override_setting", &AppSettings::session_override);
    r.blocking("open_models_folder", [st] { return app::open_models_folder(st->app_context); });
    r.blocking("korvid_storage_status", [st] { return app::korvid_storage_status(st->app_context); });
    // The desktop's dialog waits for the user: the blocking pool waits with it.
    r.blocking("request_remote_desktop_permission", []() -> Result<bool> {
        namespace wl = platform::wayland;
        auto const& session = wl::session_capabilities();
        // Asks only where the portal is the way to type: a Wayland session, no virtual keyboard,
        // and a portal that offers remote desktop. A session with a virtual keyboard therefore
        // answers false and opens no dialog. False means that nothing was requested; a request
        // that fails leaves through `TRY` as an error, and true is reached only after it
        // succeeded.
        if (session.session != wl::SessionKind::Wayland || session.virtual_keyboard || !session.portal_remote_desktop)
            return false;
        TRY(wl::remote_desktop_keyboard(session));
        return true;
    });
}

}
