/*
 * Runs settings commands by name through the fixture's call() and refusal() and checks where a
 * change shows: in the JSON file on disk, in the typed settings from stored(), and in log lines,
 * events and recorded hook calls. Accepted and refused arguments are listed in tables, one command
 * per row, run in order against one store per test. Later tests cover side effects, locked or
 * failing changes, saves that the file system refuses, and two threads changing settings at once.
 * Tests that compare whole event, hook or log lists depend on the exact order of their calls.
 */
#include "command_fixture.hpp"

#include "support/log_capture.hpp"
#include "managers/audio/level_meter.hpp"
#include "utils/logging.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <thread>

namespace korvid::commands::testing {
namespace {

using SettingsCommands = CommandFixture;
using korvid::testing::LogCapture;

// One command, its arguments and the stored key's value afterwards (in the stored form).
struct StoreCase {
    char const* command;
    // The JSON object handed to the command, or null for a command that takes no arguments, such
    // as complete_onboarding.
    Json arguments;
    char const* key;
    // Differs from the argument where the command normalises its input: a theme of "glas" is
    // expected back as "kristall".
    Json expected;
};

// The rows share one store, so rows with the same key overwrite each other in table order. The
// sound theme goes to "kristall" and then to "perle", which makes the fallback for "korvid" a
// visible change.
TEST_F(SettingsCommands, EachCommandStoresItsOneFieldOnDisk)
{
    // An enum argument may be a plain string or an object with the variant as its one key and null
    // as value; both are stored as the string. The detection window is clamped to 2..30 rather
    // than refused: 0 becomes 2, 31 becomes 30, and 4294967295, the largest u32, also becomes 30.
    // A repeated language stays in the list, and a script path that is null or left out is stored
    // as null.
    StoreCase const cases[] = {
        { "change_shortcut_activation_setting", { { "activation", "push_to_talk" } }, "shortcut_activation", "push_to_talk" },
        { "change_shortcut_activation_setting", { { "activation", { { "toggle", nullptr } } } }, "shortcut_activation", "toggle" },
        { "change_hold_threshold_ms_setting", { { "ms", 0 } }, "hold_threshold_ms", 0 },
        { "change_audio_feedback_volume_setting", { { "volume", 5 } }, "audio_feedback_volume", 5.0 },
        { "change_sound_theme_setting", { { "theme", "glas" } }, "sound_theme", "kristall" },
        { "change_sound_theme_setting", { { "theme", "korvid" } }, "sound_theme", "perle" },
        { "change_sound_theme_setting", { { "theme", "Perle" } }, "sound_theme", "perle" },
        { "change_overlay_position_setting", { { "position", "top" } }, "overlay_position", "top" },
        { "change_overlay_position_setting", { { "position", "none" } }, "overlay_position", "bottom" },
        { "change_overlay_style_setting", { { "style", "fancy" } }, "overlay_style", "minimal" },
        { "change_paste_method_setting", { { "method", "shift_insert" } }, "paste_method", "shift_insert" },
        { "change_paste_method_setting", { { "method", "CTRL_V" } }, "paste_method", "ctrl_v" },
        { "change_typing_tool_setting", { { "tool", "xdotool" } }, "typing_tool", "xdotool" },
        { "change_clipboard_handling_setting", { { "handling", "copy_to_clipboard" } }, "clipboard_handling", "copy_to_clipboard" },
        { "change_auto_submit_key_setting", { { "key", "ctrl_enter" } }, "auto_submit_key", "ctrl_enter" },
        { "change_language_detection_window_setting", { { "secs", 0 } }, "language_detection_window_secs", 2 },
        { "change_language_detection_window_setting", { { "secs", 31 } }, "language_detection_window_secs", 30 },
        { "change_language_detection_window_setting", { { "secs", 4294967295u } }, "language_detection_window_secs", 30 },
        { "change_spoken_languages_setting", { { "languages", Json::array() } }, "spoken_languages", Json::array() },
        { "change_spoken_languages_setting", { { "languages", { "fr", "de", "fr" } } }, "spoken_languages", { "fr", "de", "fr" } },
        { "change_selected_language_setting", { { "language", "xx" } }, "selected_language", "xx" },
        { "change_app_language_setting", { { "language", "" } }, "app_language", "" },
        { "change_chinese_script_setting", { { "script", "traditional" } }, "chinese_script", "traditional_tw" },
        { "change_chinese_script_setting", { { "script", { { "simplified", nullptr } } } }, "chinese_script", "simplified" },
        { "change_whats_new_last_seen_version_setting", { { "version", " 1.2.3\n" } }, "whats_new_last_seen_version", "1.2.3" },
        { "change_whats_new_last_seen_version_setting", { { "version", "   " } }, "whats_new_last_seen_version", "" },
        { "change_external_script_path_setting", { { "path", nullptr } }, "external_script_path", nullptr },
        { "change_external_script_path_setting", Json::object(), "external_script_path", nullptr },
        { "change_external_script_path_setting", { { "path", "" } }, "external_script_path", "" },
        { "change_transcribe_accelerator_setting", { { "accelerator", "gpu" } }, "transcribe_accelerator", "gpu" },
        { "change_vad_enabled_setting", { { "enabled", false } }, "vad_enabled", false },
        { "change_word_correction_threshold_setting", { { "threshold", 0.5 } }, "word_correction_threshold", 0.5 },
        { "set_log_level", { { "level", "WARN" } }, "log_level", "warn" },
        { "set_log_level", { { "level", 1 } }, "log_level", "trace" },
        { "complete_onboarding", nullptr, "onboarding_completed", true },
        { "change_session_override_setting", { { "session", "wayland" } }, "session_override", "wayland" },
        { "change_session_override_setting", { { "session", "auto" } }, "session_override", "auto" },
    };
    for (auto const& c : cases) {
        auto result = call(c.command, c.arguments);
        // ASSERT ends the test at the first refused row, because *result below needs a value. The
        // EXPECT checks let the remaining rows run.
        ASSERT_TRUE(result) << c.command << ": " << result.error().message();
        // A settings command that succeeds answers with null, so the new value has to be read from
        // the store.
        EXPECT_EQ(*result, nullptr) << c.command;
        // Saved at once: the file holds the value when the command has answered.
        EXPECT_EQ(stored_file()[c.key], c.expected) << c.command << " " << c.arguments.dump();
    }
}

// A refusal has to come before anything is written: neither the file nor the log threshold may
// move, whichever row is refused.
TEST_F(SettingsCommands, RefusedArgumentsChangeNothing)
{
    struct Case {
        char const* command;
        Json arguments;
        // A fragment looked for anywhere in the message, so a row can pin down just the part that
        // matters to it.
        char const* reason_part;
    };
    // The type is checked before the range: -1 and 2.5 are not a u32 and are refused, whereas 31
    // is a valid u32 and gets clamped. Variant names are matched with their case, so "Simplified"
    // fails where "simplified" is accepted. Numeric log levels outside 1 to 5 are refused, not
    // clamped.
    Case const cases[] = {
        { "change_shortcut_activation_setting", { { "activation", "hold" } }, "unknown variant `hold`" },
        { "change_language_detection_setting", { { "mode", "sometimes" } }, "unknown variant `sometimes`" },
        { "change_chinese_script_setting", { { "script", "Simplified" } },
            "unknown variant `Simplified`, expected one of `as_transcribed`, `simplified`, `traditional`, `traditional_tw`, `traditional_hk`" },
        { "change_transcribe_accelerator_setting", { { "accelerator", "GPU" } },
            "unknown variant `GPU`, expected one of `auto`, `cpu`, `gpu`" },
        { "change_language_detection_window_setting", { { "secs", -1 } }, "expected u32" },
        { "change_language_detection_window_setting", { { "secs", 2.5 } }, "expected u32" },
        { "change_hold_threshold_ms_setting", { { "ms", 300.5 } }, "expected u64" },
        { "change_audio_feedback_volume_setting", { { "volume", "0.5" } }, "expected f32" },
        { "change_transcribe_gpu_device", { { "device", 3 } }, "expected a string" },
        { "set_log_level", { { "level", 0 } }, "1-5" },
        { "set_log_level", { { "level", 6 } }, "1-5" },
        { "set_log_level", { { "level", "verbose" } }, "verbose" },
        { "set_log_level", { { "level", true } }, "boolean" },
        { "change_update_checks_setting", { { "enabled", "yes" } }, "expected a boolean" },
        { "change_session_override_setting", { { "session", "mir" } }, "unknown variant `mir`, expected one of `auto`, `x11`, `wayland`" },
    };
    // Gives the threshold a known value, so that the check after the loop can tell whether a
    // refused set_log_level row moved it.
    log::set_file_log_level(3);
    auto const before = stored_file();
    for (auto const& c : cases) {
        auto const text = refusal(c.command, c.arguments);
        // The argument name in the expected prefix is the first key of the row's object, so each
        // row here carries exactly one argument. rfind with position 0 tests for a prefix: the
        // "secs" rows must start with "invalid args `secs` for command
        // `change_language_detection_window_setting`: ".
        EXPECT_EQ(text.rfind(fmt::format("invalid args `{}` for command `{}`: ", c.arguments.begin().key(), c.command), 0), 0u)
            << text;
        EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
    }
    // Compares the whole file, not just the keys named in the rows, so a stray write to some other
    // setting would show as well.
    EXPECT_EQ(stored_file(), before);
    EXPECT_EQ(log::file_log_level(), 3);
}

// The command's numbers and the logger's threshold run in opposite directions: level 1 means trace
// and gives threshold 5. By name, warn gives 2 and info gives 3, and the case of the name does not
// matter.
TEST_F(SettingsCommands, SetLogLevelMovesTheThreshold)
{
    ASSERT_TRUE(call("set_log_level", { { "level", "WARN" } }));
    EXPECT_EQ(log::file_log_level(), 2);
    ASSERT_TRUE(call("set_log_level", { { "level", 1 } }));
    EXPECT_EQ(log::file_log_level(), 5);
    ASSERT_TRUE(call("set_log_level", { { "level", "info" } }));
    EXPECT_EQ(log::file_log_level(), 3);
}

// These settings take free text, so an unknown value falls back to a default and leaves a warning
// instead of a refusal. The warning quotes the text as it was received, capital letter included.
TEST_F(SettingsCommands, FreeTextFallbacksWarnWithTheReceivedText)
{
    // The capture has to exist before the first call, and its target keeps log lines of other
    // modules out of the exact comparison below.
    LogCapture logs({ .target = "korvid_app_lib::shortcut" });
    ASSERT_TRUE(call("change_sound_theme_setting", { { "theme", "Perle" } }));
    // Four calls but three warnings: "none" is stored as "bottom" without one, while "left" ends
    // up at the same default and is reported.
    ASSERT_TRUE(call("change_overlay_position_setting", { { "position", "none" } }));
    ASSERT_TRUE(call("change_overlay_position_setting", { { "position", "left" } }));
    ASSERT_TRUE(call("change_theme_setting", { { "theme", "sepia" } }));
    EXPECT_EQ(logs.messages(log::Level::Warn),
        (std::vector<std::string> { "Invalid sound theme 'Perle', defaulting to perle",
            "Invalid overlay position 'left', defaulting to bottom", "Invalid theme 'sepia', defaulting to system" }));
}

// One run of commands feeds two recorders, events and hooks, and both are compared as complete
// ordered lists. Inserting, removing or moving a call therefore means updating the expected lists
// too.
TEST_F(SettingsCommands, SideEffectsFollowTheStore)
{
    ASSERT_TRUE(call("change_theme_setting", { { "theme", "dark" } }));
    // A theme change has an event of its own that carries the bare value; the settings-changed
    // list further down has no entry for it.
    EXPECT_EQ(events->events("theme-changed"), std::vector<Json> { "dark" });
    ASSERT_TRUE(call("change_start_hidden_setting", { { "enabled", false } }));
    ASSERT_TRUE(call("change_autostart_setting", { { "enabled", true } }));
    ASSERT_TRUE(call("change_debug_mode_setting", { { "enabled", true } }));
    EXPECT_TRUE(log::debug_mode());
    // Switching back adds a second debug_mode event, which the list below expects right after the
    // first.
    ASSERT_TRUE(call("change_debug_mode_setting", { { "enabled", false } }));
    ASSERT_TRUE(call("change_selected_language_setting", { { "language", "xx" } }));
    // The event must carry the value as stored: " 2.0 " goes in and "2.0" is announced.
    ASSERT_TRUE(call("change_whats_new_last_seen_version_setting", { { "version", " 2.0 " } }));
    // The setting name in an event can differ from the command's name: change_autostart_setting
    // reports "autostart_enabled". Repeated changes of one setting are not merged, as the two
    // debug_mode entries show.
    EXPECT_EQ(events->events("settings-changed"),
        (std::vector<Json> {
            { { "setting", "start_hidden" }, { "value", false } },
            { { "setting", "autostart_enabled" }, { "value", true } },
            { { "setting", "debug_mode" }, { "value", true } },
            { { "setting", "debug_mode" }, { "value", false } },
            { { "setting", "selected_language" }, { "value", "xx" } },
            { { "setting", "whats_new_last_seen_version" }, { "value", "2.0" } },
        }));

    ASSERT_TRUE(call("change_overlay_style_setting", { { "style", "none" } }));
    // The style also drives a flag in the audio level code: "none" switches the overlay off there.
    EXPECT_FALSE(managers::audio::overlay_enabled());
    ASSERT_TRUE(call("change_overlay_style_setting", { { "style", "unknown" } }));
    // An unknown style falls back to a visible one, so the overlay comes on again instead of
    // staying off.
    EXPECT_TRUE(managers::audio::overlay_enabled());
    ASSERT_TRUE(call("change_show_tray_icon_setting", { { "enabled", false } }));
    ASSERT_TRUE(call("change_spoken_languages_setting", { { "languages", Json::array() } }));
    ASSERT_TRUE(call("korvid_set_translucency", { { "translucency", "acrylic" } }));
    ASSERT_TRUE(call("korvid_window_info"));
    ASSERT_TRUE(call("korvid_open_transparency_settings"));
    // The hooks have recorded since the first command, so the list opens with the theme and
    // autostart changes made before the event check. Both overlay style changes ask for an update,
    // the one to "none" included.
    EXPECT_EQ(hooks->calls(),
        (std::vector<std::string> { "theme dark", "autostart on", "tray sync", "overlay update", "overlay update",
            "tray hidden", "tray sync", "translucency", "window info", "transparency settings" }));
    // A shortcut switch without shortcuts still stores.
    ASSERT_TRUE(call("change_post_process_enabled_setting", { { "enabled", true } }));
    EXPECT_TRUE(stored().post_process_enabled);
}

// Answers that do not depend on stored settings in this setup, together with the lock on update
// checks, which is_update_checks_locked reports and the change command enforces.
TEST_F(SettingsCommands, FixedAnswers)
{
    EXPECT_EQ(*call("get_available_typing_tools"), Json::array({ "auto" }));
    EXPECT_EQ(*call("get_keyboard_implementation"), "vesko_keys");
    EXPECT_EQ(*call("is_update_checks_locked"), true);
    EXPECT_EQ(*call("check_apple_intelligence_available"), false);
    EXPECT_EQ(*call("is_laptop"), false);
    EXPECT_EQ(*call("trigger_update_check"), nullptr);
    auto const before = stored().update_checks_enabled;
    // One of the two values differs from the stored one, so the unchanged setting afterwards shows
    // that a real change was refused. The lock applies after parsing: a value of the wrong type,
    // such as "yes", gets the "expected a boolean" refusal instead.
    for (bool enabled : { true, false })
        EXPECT_EQ(refusal("change_update_checks_setting", { { "enabled", enabled } }),
            "Update checks are disabled by system configuration (VESKO_DISABLE_UPDATER)");
    EXPECT_EQ(stored().update_checks_enabled, before);
    auto const accelerators = *call("get_available_accelerators");
    EXPECT_EQ(accelerators["gpu_devices"], Json::array());
}

// The id is a well-formed string, so parsing accepts it and the refusal comes from the lookup,
// without the "invalid args" prefix.
TEST_F(SettingsCommands, ResetBindingRefusesAnIdTheStoredBindingsLack)
{
    EXPECT_EQ(refusal("reset_binding", { { "id", "no_such_binding" } }), "Binding with id 'no_such_binding' not found");
}

TEST_F(SettingsCommands, AFailedSaveIsTheCommandsError)
{
    // A first save that succeeds shows that the store works before its file is replaced, so the
    // later refusal comes from the blocked path.
    ASSERT_TRUE(call("change_audio_feedback_setting", { { "enabled", true } }));
    // A folder where the file was: the atomic replacement of the file cannot succeed.
    std::filesystem::remove(store->file_path());
    // Creates both a folder at the settings file's own path and an entry inside it; a regular file
    // cannot be renamed over a folder.
    std::filesystem::create_directories(store->file_path() / "blocker");
    auto const text = refusal("change_audio_feedback_setting", { { "enabled", false } });
    EXPECT_EQ(text.rfind("Failed to save settings: ", 0), 0u) << text;
    std::filesystem::remove_all(store->file_path());
}

// The data folder on a file system mounted read-only (as root, modes alone do not stop a write).
TEST_F(SettingsCommands, AReadOnlyDataFolderIsTheCommandsError)
{
    auto const folder = store->file_path().parent_path();
    // Mounting needs root or an equivalent capability; without it the test fails here with the
    // system's reason. The new file system covers the folder's earlier contents, so the test
    // starts without a settings file on it.
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // A failed ASSERT returns from the test at once, so the unmount is left to a destructor. The
    // guard is built after the mount has succeeded, so there is something to undo. MNT_DETACH
    // takes the mount out of the tree even while something on it is still in use.
    struct Unmount {
        std::filesystem::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } const unmount { folder };
    // Puts true on the mount while it can still be written, so the refused change to false below
    // has an earlier value to leave in place.
    ASSERT_TRUE(call("change_audio_feedback_setting", { { "enabled", true } }));
    // The remount changes the flags of the same file system and keeps its files, so the saved
    // settings stay readable while writes fail.
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
    auto const text = refusal("change_audio_feedback_setting", { { "enabled", false } });
    EXPECT_EQ(text.rfind("Failed to save settings: ", 0), 0u) << text;
    // Ties the refusal to the read-only mount; some other failed save would carry the same prefix
    // with a different reason.
    EXPECT_NE(text.find(std::strerror(EROFS)), std::string::npos) << text;
    EXPECT_TRUE(stored().audio_feedback) << "what was not saved is not shown as stored either";
}

// The path is checked when it is set, in this test against four refusals: relative, missing, not a
// regular file, and writable by others.
TEST_F(SettingsCommands, ExternalScriptMustBeTheUsersOwnProgram)
{
    auto const script = data / "paste.sh";
    korvid::testing::write_file(script, "#!/bin/sh\n");
    ::chmod(script.c_str(), 0700);
    // The same content as the accepted script, so the mode alone decides. chmod sets 0777 exactly,
    // whatever the process's umask is.
    auto const shared = data / "shared.sh";
    korvid::testing::write_file(shared, "#!/bin/sh\n");
    ::chmod(shared.c_str(), 0777);

    struct Case {
        std::string path;
        std::string refusal;
    };
    // The relative "paste.sh" is refused although a file of that name exists in the data folder;
    // it is not resolved against that folder.
    Case const cases[] = {
        { "paste.sh", "The external script path must be an absolute path" },
        { (data / "missing.sh").string(), "The external script cannot be used: " + (data / "missing.sh").string() + ": No such file or directory" },
        { data.path().string(), "The external script cannot be used: " + data.path().string() + " is not a regular file" },
        { shared.string(), "The external script cannot be used: " + shared.string() + " is writable by group or others" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("change_external_script_path_setting", { { "path", c.path } }), c.refusal) << c.path;
    // None of the four refusals may leave its path behind; the setting is still unset.
    EXPECT_EQ(stored().external_script_path, std::nullopt);

    ASSERT_TRUE(call("change_external_script_path_setting", { { "path", script.string() } }));
    EXPECT_EQ(stored().external_script_path, script.string());
    // A program the system installed is as good as the user's own.
    ASSERT_TRUE(call("change_external_script_path_setting", { { "path", "/bin/true" } }));
    EXPECT_EQ(stored().external_script_path, "/bin/true");
}

// Guards against lost updates: both settings live in one file, so a command that saved from an
// outdated copy would put back an old value of the other setting.
TEST_F(SettingsCommands, ConcurrentChangesOfDifferentSettingsAreAllKept)
{
    constexpr int kRounds = 40;
    // The lambda returns void, which ASSERT_TRUE requires. A failure ends that thread's loop and
    // is recorded for the test, while the other thread carries on. The rounds send 1 to 40, so the
    // last value equals kRounds.
    auto change = [this](char const* command, char const* key) {
        for (int round = 0; round < kRounds; ++round)
            ASSERT_TRUE(call(command, { { key, round + 1 } }));
    };
    std::thread first(change, "change_paste_delay_ms_setting", "ms");
    std::thread second(change, "change_hold_threshold_ms_setting", "ms");
    // Both threads must be finished before the values are read; until then a setting may still be
    // on its way to 40.
    first.join();
    second.join();
    EXPECT_EQ(stored().paste_delay_ms, kRounds);
    EXPECT_EQ(stored().hold_threshold_ms, kRounds);
    // The file is checked as well as the settings in memory, since a late write of an older copy
    // could leave, say, 39 on disk while memory holds 40.
    EXPECT_EQ(stored_file()["paste_delay_ms"], kRounds);
    EXPECT_EQ(stored_file()["hold_threshold_ms"], kRounds);
}

}
}
