// The application settings `AppSettings`, the types only they bring, and the setting
// enumerations that commands take as arguments.

#include "lib/interface/described.hpp"
#include "settings/app_settings.hpp"

namespace korvid::interface::types {

using namespace notation;

namespace {
// Every declaration in this file passes this path as its module, so moving the settings module
// means changing one line. The unnamed namespace keeps the constant private to this file.
constexpr char kModule[] = "src/settings";
}

TypeRef app_settings(TypeMap& map)
{
    // The declaration has a name of its own only because its text is long; the other getters write
    // it directly in the call. The text promises that partial stores load, so a field that has no
    // usable default would make it untrue.
    TypeDeclaration const declaration { "AppSettings", kModule,
        " Every field falls back to its value in `get_default_settings` when a stored\n"
        " settings object lacks it, fields added by later versions included, because the\n"
        " record as a whole has a default that fills in what is missing. So a partial\n"
        " store can never fail the whole load. Where a single field declares a default\n"
        " of its own, that one takes precedence." };
    // Keys, types and optional marks come from the record's field list; what it cannot say is here.
    return map.define(declaration, [](TypeMap& map) {
        // Each entry names a field, gives its text and may give a type. "history_limit" is the one
        // entry with a type: its text is empty and it supplies usize(). Entries match by key
        // string, so renaming a field in KORVID_APP_SETTINGS_FIELDS means renaming it here too.
        // Fields without an entry simply get no text from this call, and the order of entries is
        // independent of the settings' own order.
        return KORVID_DESCRIBE_RECORD(settings::AppSettings, KORVID_APP_SETTINGS_FIELDS, map,
            { "history_limit", "", usize() },
            { "settings_schema_version",
                " Internal settings schema marker for one-time migrations. Fresh installs\n"
                " start at the current version; existing stores missing this key are\n"
                " treated as version 0 and migrated forward." },
            { "bindings",
                " Defaults to empty on partial stores; the load path merges in the\n"
                " default bindings for any missing keys before the settings are used." },
            { "shortcut_activation",
                " Replaces the pre-0.10 `push_to_talk` bool; stores missing this key are\n"
                " migrated from it in `apply_settings_migrations`." },
            { "hold_threshold_ms",
                " Hold-or-toggle only: a press held at least this long is push-to-talk,\n"
                " anything shorter is a tap that locks recording on." },
            { "whats_new_last_seen_version",
                " The app version whose What's New the user has already seen. Fresh installs\n"
                " default to the current version (nothing is \"new\" to them). Existing users\n"
                " upgrading from before this key existed are blanked by the migration so they\n"
                " see the current release's notes — see `apply_settings_migrations`." },
            { "selected_channel",
                " Which input channel to use on the selected microphone device.\n"
                " None means \"average all channels\" (original behavior)." },
            { "spoken_languages",
                " Every language the person dictates in (codes, e.g. [\"en\", \"zh\"]),\n"
                " picked during onboarding. Empty until then." },
            { "airpods_mode",
                " Experimental, macOS only: move a Bluetooth headset (AirPods) to this\n"
                " Mac while recording, so its microphone does not return silence while\n"
                " another Apple device is playing through it." },
            { "reliable_paste",
                " Debug-gated (\"beta\") receipt-sequenced paste: restore the clipboard only\n"
                " after the target app actually reads the transcript, instead of after a\n"
                " fixed delay. See `paste_tx`. macOS and Windows only." },
            { "chinese_script",
                " Fresh installs default from the OS locale; existing stores are migrated\n"
                " in `apply_settings_migrations`." },
            { "transcribe_gpu_device",
                " Stable zidurododa.daz device selector. This is derived from the backend's\n"
                " `device_id` when available (or its name for backends such as Metal),\n"
                " never from the process-local device registry index." },
            { "vad_backend",
                " Experimental detector implementation. Silero remains the stable default." },
            { "long_form_chunking",
                " Decode long audio in chunks cut at pauses, for models whose accuracy\n"
                " degrades on long audio. Independent of `vad_enabled`, which only\n"
                " decides whether silence is dropped from recordings." },
            { "language_detection_window_secs",
                " Seconds of speech the language detector hears (debug). Read through\n"
                " [`AppSettings::language_detection_window_samples`], which clamps it." },
            { "overlay_style",
                " Which recording overlay to show: None / Minimal / Live. Streaming mode is\n"
                " not gated on this — that follows model capability. Migrated from the old\n"
                " `overlay_position` (position `none` → style `None`)." },
            { "korvid",
                " Korvid: deutsche Bereinigung, App-Stile, Snippets, Command Mode." },
            { "session_override",
                " Which desktop session the text output serves, read once at start. The\n"
                " KORVID_SESSION environment variable wins over it." });
    });
}

TypeRef sound_theme(TypeMap& map)
{
    return map.define({ "SoundTheme", kModule, "" }, [](TypeMap&) {
        // The theme names are identifiers, not display texts, and have to match the strings used
        // on both sides exactly. "custom" sits in the same list as the named themes, so code that
        // maps a name to a bundled sound needs a separate branch for it.
        return plain_strings({
            value("marimba"),
            value("pop"),
            value("perle"),
            value("samt"),
            value("kristall"),
            value("holz"),
            value("hauch"),
            value("tipp"),
            value("custom"),
        });
    });
}

TypeRef overlay_position(TypeMap& map)
{
    // There is no "none" here. Hiding the overlay is the job of OverlayStyle, and an old stored
    // position `none` is turned into that style by the migration. Adding "none" back would give
    // two settings that could contradict each other.
    return map.define({ "OverlayPosition", kModule, "" }, [](TypeMap&) {
        return plain_strings({ value("top"), value("bottom") });
    });
}

TypeRef recording_retention_period(TypeMap& map)
{
    return map.define({ "RecordingRetentionPeriod", kModule, "" }, [](TypeMap&) {
        // The durations are spelled unit first, then number: "days3", "weeks2", "months3". "never"
        // and "preserve_limit" carry no duration, so code that parses a number out of the string
        // has to handle these two first.
        return plain_strings({ value("never"), value("preserve_limit"), value("days3"), value("weeks2"), value("months3") });
    });
}

TypeRef paste_method(TypeMap& map)
{
    return map.define({ "PasteMethod", kModule, "" }, [](TypeMap&) {
        // "none" is a regular choice in this list and arrives as a string, so a null check does
        // not detect it. The values are snake_case, which matters when comparing them with the key
        // names shown to the user.
        return plain_strings({
            value("ctrl_v"),
            value("direct"),
            value("none"),
            value("shift_insert"),
            value("ctrl_shift_v"),
            value("external_script"),
        });
    });
}

TypeRef clipboard_handling(TypeMap& map)
{
    return map.define({ "ClipboardHandling", kModule, "" }, [](TypeMap&) {
        // This is a two-way choice kept as named strings rather than a boolean, so a third way of
        // handling the clipboard can be added without changing the type of the setting.
        return plain_strings({ value("dont_modify"), value("copy_to_clipboard") });
    });
}

TypeRef auto_submit_key(TypeMap& map)
{
    return map.define({ "AutoSubmitKey", kModule, "" }, [](TypeMap&) {
        // The set only says which key is sent. It has no value for "send nothing", so whether to
        // submit at all has to be decided by something other than this type.
        return plain_strings({ value("enter"), value("ctrl_enter"), value("cmd_enter") });
    });
}

TypeRef post_process_provider(TypeMap& map)
{
    return map.define({ "PostProcessProvider", kModule, "" }, [](TypeMap& map) {
        // The keys follow KORVID_POST_PROCESS_PROVIDER_FIELDS. The map is passed on so that field
        // types which are declared types themselves can be looked up through it, which is why this
        // lambda names its parameter while the plain string lists leave theirs unnamed.
        return KORVID_DESCRIBE_RECORD(settings::PostProcessProvider, KORVID_POST_PROCESS_PROVIDER_FIELDS, map);
    });
}

TypeRef secret_map(TypeMap& map)
{
    // An alias of a string-to-string map, not a record, because the keys are data and not known in
    // advance. A lookup can therefore find nothing for a key, and readers have to allow for that.
    return map.define({ "SecretMap", kModule, "" }, [](TypeMap&) { return alias_of(map_of(string(), string())); });
}

TypeRef theme(TypeMap& map)
{
    return map.define({ "Theme", kModule,
                          " UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light`\n"
                          " and `Dark` force one of the two palettes Vesko already ships." },
        [](TypeMap&) {
            // The text above writes `System`, `Light` and `Dark`, but the values are lower case.
            // "system" is not a palette: it has to be resolved to light or dark through the OS
            // preference before colours are chosen.
            return plain_strings({ value("system"), value("light"), value("dark") });
        });
}

// Switching between these can reset bindings that the new implementation cannot hold;
// ImplementationChangeResult lists their ids, so the front end should refresh its bindings after a
// change.
TypeRef keyboard_implementation(TypeMap& map)
{
    return map.define({ "KeyboardImplementation", kModule, "" }, [](TypeMap&) {
        // "none" switches off only the built-in global shortcuts. Recording can still be started
        // from outside, so code must not treat this value as "dictation disabled".
        return plain_strings({
            value("shell"),
            value("vesko_keys"),
            value("none",
                " No built-in global shortcuts; trigger Vesko via CLI flags or signals\n"
                " (e.g. from a Wayland compositor keybinding)."),
        });
    });
}

TypeRef typing_tool(TypeMap& map)
{
    return map.define({ "TypingTool", kModule, "" }, [](TypeMap&) {
        // Apart from "auto", the values are spelled exactly like the Linux input tools they name.
        // Keep that spelling when adding one: "dotool", "ydotool" and "xdotool" are three
        // different programs that differ by a single letter.
        return plain_strings({
            value("auto"),
            value("wtype"),
            value("kwtype"),
            value("dotool"),
            value("ydotool"),
            value("xdotool"),
        });
    });
}

TypeRef overlay_style(TypeMap& map)
{
    return map.define({ "OverlayStyle", kModule,
                          " Which recording overlay to display. `Minimal` and `Live` share one base\n"
                          " (the pill); `Live` grows into the panel that shows live transcription text.\n"
                          " `None` hides the overlay entirely. Decoupled from whether the model runs in\n"
                          " streaming mode (that is driven purely by model capability)." },
        [](TypeMap&) {
            // All three are strings, "none" included, so hiding the overlay is a comparison and
            // not a null check. Do not use the style to decide whether to stream: "minimal" with a
            // streaming model is a valid combination.
            return plain_strings({ value("none"), value("minimal"), value("live") });
        });
}

// ---- Shortcut, language, provider and prompt types ----

TypeRef shortcut_activation(TypeMap& map)
{
    return map.define({ "ShortcutActivation", kModule, " How the transcribe shortcut's key events drive a recording." },
        [](TypeMap&) {
            // Only "hold_or_toggle" looks at how long the key was held. With a threshold of 300
            // ms, a press of 300 ms counts as holding and stops on release, while one of 299 ms is
            // a tap and recording runs on until the next press. The other two modes ignore
            // hold_threshold_ms.
            return plain_strings({
                value("toggle", " Press to start, press again to stop."),
                value("push_to_talk", " Hold to record, release to stop."),
                value("hold_or_toggle",
                    " Hold to record and release to stop, or tap to keep recording until the\n"
                    " next press. Which one it was is decided by how long the key was held\n"
                    " (`hold_threshold_ms`)."),
            });
        });
}

TypeRef session_override(TypeMap& map)
{
    // The setting is read once at start, so a change takes effect only after a restart, and the
    // KORVID_SESSION environment variable overrides it. To see which session is really in use,
    // read SessionDiagnostics, not this value.
    return map.define({ "SessionOverride", kModule, " Detect the desktop session, or serve X11 or Wayland whatever is detected." },
        [](TypeMap&) { return plain_strings({ value("auto"), value("x11"), value("wayland") }); });
}

TypeRef language_detection_mode(TypeMap& map)
{
    return map.define({ "LanguageDetectionMode", kModule, " When Vesko's spoken-language detector picks the language for Auto." },
        [](TypeMap&) {
            // "always" has an exception: streaming models are left out. A check for "always" alone
            // is thus not enough to know that the detector will run; the model's streaming
            // capability counts as well.
            return plain_strings({
                value("when_needed", " Only for models that can't detect the language themselves."),
                value("always",
                    " For every model except streaming ones, restricted to the languages\n the person speaks."),
            });
        });
}

TypeRef post_process_api_format(TypeMap& map)
{
    return map.define({ "PostProcessApiFormat", kModule,
                          " Request format a post-processing endpoint speaks. Built-in providers have a\n"
                          " fixed format; only the custom provider lets the user change it." },
        [](TypeMap&) {
            // The format fixes both the endpoint path and the shape of the request body, so the
            // two cannot be mixed. A new format needs a value here and a request builder to go
            // with it.
            return plain_strings({
                value("openai", " OpenAI-compatible Chat Completions (`/chat/completions`)"),
                value("anthropic", " Anthropic Messages (`/messages`)"),
            });
        });
}

TypeRef llm_prompt(TypeMap& map)
{
    // The capitals in "LLMPrompt" are part of the declared name, and front-end code refers to the
    // type by exactly this spelling. The fields come from KORVID_LLM_PROMPT_FIELDS without extra
    // texts.
    return map.define({ "LLMPrompt", kModule, "" }, [](TypeMap& map) {
        return KORVID_DESCRIBE_RECORD(settings::LLMPrompt, KORVID_LLM_PROMPT_FIELDS, map);
    });
}

// ---- Setting enumerations that commands take ----

TypeRef vad_backend(TypeMap& map)
{
    return map.define({ "VadBackend", kModule, "" }, [](TypeMap&) {
        // "silero" is the stable default and "earshot" the experimental choice, as the text on the
        // vad_backend setting says. This type selects the detector only; whether silence is
        // dropped is the separate vad_enabled setting.
        return plain_strings({ value("silero"), value("earshot") });
    });
}

TypeRef chinese_script(TypeMap& map)
{
    return map.define({ "ChineseScript", kModule,
                          " Script applied to Mandarin and Cantonese output. Traditional carries its region\n"
                          " (Taiwan vs Hong Kong forms, e.g. 裡/裏) rather than guessing it." },
        [](TypeMap&) {
            // The older value "traditional" is deliberately absent from the list. It is accepted
            // when a store is loaded and becomes "traditional_tw", so the front end neither
            // receives nor should send it.
            return plain_strings({
                value("as_transcribed", " Keep whatever script the model produced."),
                value("simplified"),
                value("traditional_tw", " Traditional, Taiwan forms. Also reads legacy `traditional` (migrated on load)."),
                value("traditional_hk", " Traditional, in Hong Kong's standard forms."),
            });
        });
}

TypeRef transcribe_accelerator_setting(TypeMap& map)
{
    return map.define({ "TranscribeAcceleratorSetting", kModule, "" }, [](TypeMap&) {
        // This is what the user asks for, not what the machine has. "gpu" can be chosen on any
        // machine as far as the type goes; the choices on offer come from AvailableAccelerators.
        return plain_strings({ value("auto"), value("cpu"), value("gpu") });
    });
}

TypeRef log_level(TypeMap& map)
{
    return map.define({ "LogLevel", kModule, "" }, [](TypeMap&) {
        // The levels run from most to least detailed, so choosing "warn" lets "warn" and "error"
        // through and holds back the three before them. Keep this order when adding a level.
        return plain_strings({ value("trace"), value("debug"), value("info"), value("warn"), value("error") });
    });
}

TypeRef model_unload_timeout(TypeMap& map)
{
    return map.define({ "ModelUnloadTimeout", kModule, "" }, [](TypeMap&) {
        // "sec15" stands last, after "hour1", so position says nothing about duration; do not sort
        // or compare by it. Names are unit first, then number ("min5" is five minutes), while
        // "never" and "immediately" have no number and need their own branches.
        return plain_strings({
            value("never"),
            value("immediately"),
            value("min2"),
            value("min5"),
            value("min10"),
            value("min15"),
            value("hour1"),
            value("sec15"),
        });
    });
}

}
