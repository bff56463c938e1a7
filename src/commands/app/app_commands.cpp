/*
 * Answers the general application commands: it finds the data and log folders, opens them in the
 * desktop's file manager, sets the log level and turns the settings into JSON for the user
 * interface. The folder lookups and the opener are functions held by the context, and
 * process_app_context fills in the real ones. A folder command first resolves its path and then
 * passes it to one shared helper, and each of the two steps puts its own text before the error it
 * reports. The stored settings leave here with a mask in place of each API key found to be held.
 */
#include "commands/app/app_commands.hpp"

#include "credentials/credential_store.hpp"
#include "portable/portable.hpp"
#include "platform/process/process.hpp"
#include "shortcut/settings_commands/settings_commands.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <chrono>

namespace korvid::commands::app {

namespace fs = std::filesystem;

namespace {

// The opener returns once the file manager has been asked; a slow one is left running.
constexpr std::chrono::seconds kOpenerWait { 10 };

// A Linux path is a run of bytes in no fixed encoding, while a JSON string must be UTF-8, so the
// conversion may lose bytes. The result is for showing and answering; the opener gets the path
// itself.
std::string path_text(fs::path const& path) { return utils::utf8_lossy(path.native()); }

Result<fs::path> data_folder(AppCommandContext& context)
{
    auto folder = context.app_data_dir();
    if (folder.is_error())
        return Error::format("Failed to get app data directory: {}", folder.error().message());
    return folder;
}

Result<fs::path> log_folder(AppCommandContext& context)
{
    auto folder = context.log_dir();
    if (folder.is_error())
        return Error::format("Failed to get log directory: {}", folder.error().message());
    return folder;
}

// The failure text is a format string known only at run time, so the compiler does not check it.
// It needs one {} for the opener's message; a text that asks for a second argument makes fmt
// throw.
Result<void> open(AppCommandContext& context, fs::path const& path, char const* failure)
{
    if (auto opened = context.open_path(path); opened.is_error())
        return Error(fmt::format(fmt::runtime(failure), opened.error().message()));
    return {};
}

// 5 - index of the level: trace 5 ... error 1.
std::uint8_t threshold_of(settings::LogLevel level) { return static_cast<std::uint8_t>(5 - static_cast<int>(level)); }

// Goes through the serialized text so that the interface sees the same member names as the
// serializer writes. A text that does not parse gives an empty object, which is why callers look
// members up with find.
Json interface_form(settings::AppSettings const& settings)
{
    auto parsed = json::parse(settings::serialize_app_settings(settings));
    return parsed ? std::move(parsed).value() : Json::object();
}

}

Result<void> open_with_default_handler(fs::path const& path)
{
    platform::process::SpawnOptions options;
    options.program = "/usr/bin/xdg-open";
    // The path is a single argument and no shell reads it, so spaces and quotes in it need no
    // escaping.
    options.arguments = { path.string() };
    auto spawned = platform::process::spawn(options);
    if (spawned.is_error())
        return spawned.error();
    auto const status = spawned->child->wait_for(kOpenerWait);
    // No status means the opener was still running after the wait, which counts as success.
    // Otherwise the value is a signal number or an exit status, depending on the flag: exit status
    // 4 gives "xdg-open ended with 4".
    if (status && (status->signaled || status->value != 0))
        return Error::format("xdg-open ended with {}",
            status->signaled ? platform::process::describe_signal(status->value) : std::to_string(status->value));
    return {};
}

// The context keeps a reference to the store, so the store must outlive it.
AppCommandContext process_app_context(settings::SettingsStore& settings)
{
    return AppCommandContext {
        settings,
        [] { return portable::app_data_dir(); },
        [] { return portable::log_dir(); },
        open_with_default_handler,
    };
}

Result<std::string> get_app_dir_path(AppCommandContext& context) { return path_text(TRY(data_folder(context))); }

Result<std::string> get_log_dir_path(AppCommandContext& context) { return path_text(TRY(log_folder(context))); }

Result<void> open_app_data_dir(AppCommandContext& context)
{
    return open(context, TRY(data_folder(context)), "Failed to open app data directory: {}");
}

Result<void> open_log_dir(AppCommandContext& context)
{
    return open(context, TRY(log_folder(context)), "Failed to open log directory: {}");
}

Result<void> open_recordings_folder(AppCommandContext& context)
{
    return open(context, TRY(data_folder(context)) / "recordings", "Failed to open recordings folder: {}");
}

Result<void> set_log_level(AppCommandContext& context, settings::LogLevel level)
{
    // The threshold changes before the level is stored, so a failed store is reported while this
    // run already filters by the new level.
    log::set_file_log_level(threshold_of(level));
    TRY(shortcut::settings_commands::change_settings(context.settings, [&](auto& s) { s.log_level = level; }));
    return {};
}

Json get_app_settings(AppCommandContext& context)
{
    auto form = interface_form(settings::get_settings(context.settings));
    // A held key shows as the mask; the question never reads the key itself.
    auto mask_when_held = [](Json& member, Result<bool> held) {
        // A failed question is only logged and the member stays as it was serialized, so one
        // unreachable key does not cost the user the whole settings answer.
        if (held.is_error())
            log::warn(kLogTarget, "Could not tell whether an API key is stored: {}", held.error().message());
        else if (*held)
            member = settings::kStoredKeyMask;
    };
    if (auto keys = form.find("post_process_api_keys"); keys != form.end() && keys->is_object()) {
        for (auto& [id, key] : keys->items())
            mask_when_held(key, settings::holds_post_process_api_key(context.settings, id));
    }
    // The contains check comes first because [] on a JSON object would add a missing member.
    if (auto korvid = form.find("korvid"); korvid != form.end() && korvid->contains("cloud_asr_api_key"))
        mask_when_held((*korvid)["cloud_asr_api_key"], settings::holds_cloud_asr_api_key(context.settings));
    return form;
}

Result<void> open_models_folder(AppCommandContext& context)
{
    return open(context, TRY(data_folder(context)) / kModelsFolderName, "Failed to open models folder: {}");
}

Json korvid_storage_status(AppCommandContext& context)
{
    // Both optionals become null when empty, so the interface finds all three members in the
    // answer.
    auto const aside = settings::settings_file_set_aside(context.settings);
    auto const refusal = settings::settings_file_not_used(context.settings);
    return Json { { "keys_persistent", context.settings.credentials().is_persistent() },
        { "settings_kept_as", aside ? Json(path_text(*aside)) : Json(nullptr) },
        { "settings_not_used", refusal ? Json(*refusal) : Json(nullptr) } };
}

Json get_default_settings(AppCommandContext& context)
{
    return interface_form(settings::get_default_settings(context.settings.environment()));
}

void trigger_update_check(AppCommandContext& context) { (void)settings::get_settings(context.settings); }

bool is_portable() { return portable::data_dir().has_value(); }

}
