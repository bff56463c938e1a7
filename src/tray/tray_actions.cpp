/*
 * Carries out the pick of a tray menu entry through the callbacks in TrayActionServices.
 * handle_tray_menu_event tries the fixed ids first, then the two prefixes, where the rest of the
 * id is the model id or language code. Callers get no result, so failures end up in the log. A
 * model switch and a stored language change both finish by asking the controller for a sync, which
 * brings the menu up to date.
 */
#include "tray/tray_actions.hpp"

#include "managers/history/history_entry.hpp"
#include "managers/history/sqlite_connection.hpp"
#include "settings/settings_store.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <fmt/format.h>

#include <thread>

namespace korvid::tray {

namespace {

constexpr char kFileJobText[] = "The model can't change while a file is transcribing";

void switch_model_via_tray(TrayActionServices const& services, std::string const& model_id)
{
    if (auto switched = services.switch_active_model(model_id); switched)
        log::info(kTrayActionLogTarget, "Model switched to {} via tray.", model_id);
    else
        log::error(kTrayActionLogTarget, "Failed to switch model via tray: {}", switched.error().message());
    // Asked for after a failure too, so the tray is compared with the settings as the attempt left
    // them.
    services.tray->request_sync();
}

void model_action(TrayActionServices const& services, std::string const& model_id)
{
    // Picking the model that is already selected starts no thread and no load.
    if (settings::get_settings(*services.settings).selected_model == model_id)
        return;
    try {
        // The detached thread outlives this call, so it takes copies of the services and the id.
        // The copied shared_ptr keeps the tray controller alive, but the settings pointer owns
        // nothing. The constructor throws system_error when no thread can be started.
        std::thread([services, model_id] { switch_model_via_tray(services, model_id); }).detach();
    } catch (std::system_error const& error) {
        log::error(kTrayActionLogTarget, "Failed to switch model via tray: {}", error.what());
    }
}

void language_action(TrayActionServices const& services, std::string const& code)
{
    if (auto stored = services.emit_settings_changed(code); !stored) {
        log::error(kTrayActionLogTarget, "Failed to switch language via tray: {}", stored.error().message());
        return;
    }
    log::info(kTrayActionLogTarget, "Language switched to {} via tray.", code);
    // An empty applied menu is unequal to every snapshot, so the next apply rebuilds the menu even
    // when its contents are the same. This must come before the sync request.
    services.tray->lock_tray_state([](TrayState& state) { state.applied_menu.reset(); });
    services.tray->request_sync();
}

void unload_action(TrayActionServices const& services)
{
    // The entry's enabled flag dates from the last menu build, so both conditions are tested again
    // at the time of the pick.
    if (!services.current_model()) {
        log::warn(kTrayActionLogTarget, "No model is currently loaded.");
        return;
    }
    if (services.file_job_running()) {
        log::warn(kTrayActionLogTarget, "{}", kFileJobText);
        return;
    }
    services.unload_model();
    log::info(kTrayActionLogTarget, "Model unloaded via tray.");
}

// Fetches the newest history row that has text and no source name. An error means the database
// work failed; an empty optional means that no row matched.
Result<std::optional<managers::history::HistoryEntry>> last_dictation(std::filesystem::path const& database)
{
    namespace history = managers::history;
    auto connection = TRY(history::Connection::open(database));
    // In SQL a NULL text fails the != '' test as well, so such rows are left out too.
    auto statement = TRY(connection.prepare(fmt::format("SELECT {} FROM transcription_history WHERE transcription_text != '' "
                                                        "AND source_name IS NULL ORDER BY timestamp DESC LIMIT 1",
        history::kEntryColumns)));
    if (!TRY(statement.step()))
        return std::optional<history::HistoryEntry>();
    return std::optional(TRY(history::history_row_to_entry(statement)));
}

}

void copy_last_transcript_to_clipboard(TrayActionServices const& services)
{
    auto entry = last_dictation(services.history_database());
    if (!entry) {
        log::error(kTrayLogTarget, "Failed to fetch last completed transcription entry: {}", entry.error().message());
        return;
    }
    if (!entry.value()) {
        log::warn(kTrayLogTarget, "No completed transcription history entries available for tray copy.");
        return;
    }
    auto const& last = *entry.value();
    // A post-processed text wins whenever it is present, even if blank, in which case the check
    // below skips the copy.
    auto const& text = last.post_processed_text ? *last.post_processed_text : last.transcription_text;
    // Trimming serves only this test; the clipboard gets the text with its white space intact.
    if (utils::trim_unicode_white_space(text).empty()) {
        log::warn(kTrayLogTarget, "Last completed transcription is empty; skipping tray copy.");
        return;
    }
    if (auto written = services.write_clipboard(text); written)
        log::info(kTrayLogTarget, "Copied last transcript to clipboard via tray.");
    else
        log::error(kTrayLogTarget, "Failed to copy last transcript to clipboard: {}", written.error().message());
}

// An id that matches no branch does nothing, and so does "version" when version_shows_main_window
// is false.
void handle_tray_menu_event(TrayActionServices const& services, std::string_view id)
{
    if (id == "quit")
        services.quit();
    else if (id == "settings" || id == "notice" || (id == "version" && services.version_shows_main_window))
        services.show_main_window();
    else if (id == "cancel")
        services.cancel_current_operation();
    else if (id == "unload_model")
        unload_action(services);
    else if (id == "copy_last_transcript")
        copy_last_transcript_to_clipboard(services);
    else if (id.starts_with(kModelSelectPrefix))
        model_action(services, std::string(id.substr(std::string_view(kModelSelectPrefix).size())));
    else if (id.starts_with(kLanguageSelectPrefix))
        language_action(services, std::string(id.substr(std::string_view(kLanguageSelectPrefix).size())));
}

}
