// The application settings `AppSettings`, the types only they bring, and the setting
// enumerations that commands take as arguments.

#include "lib/interface/types.hpp"

namespace korvid::interface::types {

using namespace notation;

namespace {
constexpr char kModule[] = "src/settings";
}

TypeRef app_settings(TypeMap& map)
{
    TypeDeclaration const declaration { "AppSettings", kModule,
        " Every field falls back to its value in `get_default_settings` when a stored\n"
        " settings object lacks it, fields added by later versions included, because the\n"
        " record as a whole has a default that fills in what is missing. So a partial\n"
        " store can never fail the whole load. Where a single field declares a default\n"
        " of its own, that one takes precedence." };
    return map.define(declaration, [](TypeMap& map) {
        return record({
            optional_field("settings_schema_version", u32(),
                " Internal settings schema marker for one-time migrations. Fresh installs\n"
                " start at the current version; existing stores missing this key are\n"
                " treated as version 0 and migrated forward."),
            optional_field("bindings", map_of(string(), shortcut_binding(map)),
                " Defaults to empty on partial stores; the load path merges in the\n"
                " default bindings for any missing keys before the settings are used."),
            optional_field("shortcut_activation", shortcut_activation(map),
                " Replaces the pre-0.10 `push_to_talk` bool; stores missing this key are\n"
                " migrated from it in `apply_settings_migrations`."),
            optional_field("hold_threshold_ms", u64(),
                " Hold-or-toggle only: a press held at least this long is push-to-talk,\n"
                " anything shorter is a tap that locks recording on."),
            optional_field("audio_feedback", boolean()),
            optional_field("audio_feedback_volume", f32()),
            optional_field("sound_theme", sound_theme(map)),
            optional_field("start_hidden", boolean()),
            optional_field("autostart_enabled", boolean()),
            optional_field("update_checks_enabled", boolean()),
            optional_field("show_whats_new_on_update", boolean()),
            optional_field("whats_new_last_seen_version", string(),
                " The app version whose What's New the user has already seen. Fresh installs\n"
                " default to the current version (nothing is \"new\" to them). Existing users\n"
                " upgrading from before this key existed are blanked by the migration so they\n"
                " see the current release's notes — see `apply_settings_migrations`."),
            optional_field("selected_model", string()),
            optional_field("onboarding_completed", boolean()),
            optional_field("always_on_microphone", boolean()),
            optional_field("selected_microphone", nullable(string())),
            optional_field("selected_channel", nullable(u16()),
                " Which input channel to use on the selected microphone device.\n"
                " None means \"average all channels\" (original behavior)."),
            optional_field("clamshell_microphone", nullable(string())),
            optional_field("selected_output_device", nullable(string())),
            optional_field("translate_to_english", boolean()),
            optional_field("selected_language", string()),
            optional_field("spoken_languages", list_of(string()),
                " Every language the person dictates in (codes, e.g. [\"en\", \"zh\"]),\n"
                " picked during onboarding. Empty until then."),
            optional_field("overlay_position", overlay_position(map)),
            optional_field("debug_mode", boolean()),
            optional_field("log_level", log_level(map)),
            optional_field("custom_words", list_of(string())),
            optional_field("model_unload_timeout", model_unload_timeout(map)),
            optional_field("word_correction_threshold", f64()),
            optional_field("history_limit", usize()),
            optional_field("recording_retention_period", recording_retention_period(map)),
            optional_field("paste_method", paste_method(map)),
            optional_field("clipboard_handling", clipboard_handling(map)),
            optional_field("auto_submit", boolean()),
            optional_field("auto_submit_key", auto_submit_key(map)),
            optional_field("post_process_enabled", boolean()),
            optional_field("post_process_provider_id", string()),
            optional_field("post_process_providers", list_of(post_process_provider(map))),
            optional_field("post_process_api_keys", secret_map(map)),
            optional_field("post_process_models", map_of(string(), string())),
            optional_field("post_process_prompts", list_of(llm_prompt(map))),
            optional_field("post_process_selected_prompt_id", nullable(string())),
            optional_field("mute_while_recording", boolean()),
            optional_field("append_trailing_space", boolean()),
            optional_field("app_language", string()),
            optional_field("theme", theme(map)),
            optional_field("experimental_enabled", boolean()),
            optional_field("lazy_stream_close", boolean()),
            optional_field("airpods_mode", boolean(),
                " Experimental, macOS only: move a Bluetooth headset (AirPods) to this\n"
                " Mac while recording, so its microphone does not return silence while\n"
                " another Apple device is playing through it."),
            optional_field("keyboard_implementation", keyboard_implementation(map)),
            optional_field("show_tray_icon", boolean()),
            optional_field("paste_delay_ms", u64()),
            optional_field("paste_delay_after_ms", u64()),
            optional_field("reliable_paste", boolean(),
                " Debug-gated (\"beta\") receipt-sequenced paste: restore the clipboard only\n"
                " after the target app actually reads the transcript, instead of after a\n"
                " fixed delay. See `paste_tx`. macOS and Windows only."),
            optional_field("typing_tool", typing_tool(map)),
            optional_field("external_script_path", nullable(string())),
            optional_field("filler_word_removal_enabled", boolean()),
            optional_field("custom_filler_words", nullable(list_of(string()))),
            optional_field("chinese_script", chinese_script(map),
                " Fresh installs default from the OS locale; existing stores are migrated\n"
                " in `apply_settings_migrations`."),
            optional_field("transcribe_accelerator", transcribe_accelerator_setting(map)),
            optional_field("transcribe_gpu_device", nullable(string()),
                " Stable zidurododa.daz device selector. This is derived from the backend's\n"
                " `device_id` when available (or its name for backends such as Metal),\n"
                " never from the process-local device registry index."),
            optional_field("extra_recording_buffer_ms", u64()),
            optional_field("vad_enabled", boolean()),
            optional_field("vad_backend", vad_backend(map),
                " Experimental detector implementation. Silero remains the stable default."),
            optional_field("long_form_chunking", boolean(),
                " Decode long audio in chunks cut at pauses, for models whose accuracy\n"
                " degrades on long audio. Independent of `vad_enabled`, which only\n"
                " decides whether silence is dropped from recordings."),
            optional_field("language_detection", language_detection_mode(map)),
            optional_field("language_detection_window_secs", u32(),
                " Seconds of speech the language detector hears (debug). Read through\n"
                " [`AppSettings::language_detection_window_samples`], which clamps it."),
            optional_field("overlay_style", overlay_style(map),
                " Which recording overlay to show: None / Minimal / Live. Streaming mode is\n"
                " not gated on this — that follows model capability. Migrated from the old\n"
                " `overlay_position` (position `none` → style `None`)."),
            optional_field("korvid", korvid_settings(map), " Korvid: deutsche Bereinigung, App-Stile, Snippets, Command Mode."),
            optional_field("session_override", session_override(map),
                " Which desktop session the text output serves, read once at start. The\n"
                " KORVID_SESSION environment variable wins over it."),
        });
    });
}

TypeRef sound_theme(TypeMap& map)
{
    return map.define({ "SoundTheme", kModule, "" }, [](TypeMap&) {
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
    return map.define({ "OverlayPosition", kModule, "" }, [](TypeMap&) {
        return plain_strings({ value("top"), value("bottom") });
    });
}

TypeRef recording_retention_period(TypeMap& map)
{
    return map.define({ "RecordingRetentionPeriod", kModule, "" }, [](TypeMap&) {
        return plain_strings({ value("never"), value("preserve_limit"), value("days3"), value("weeks2"), value("months3") });
    });
}

TypeRef paste_method(TypeMap& map)
{
    return map.define({ "PasteMethod", kModule, "" }, [](TypeMap&) {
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
        return plain_strings({ value("dont_modify"), value("copy_to_clipboard") });
    });
}

TypeRef auto_submit_key(TypeMap& map)
{
    return map.define({ "AutoSubmitKey", kModule, "" }, [](TypeMap&) {
        return plain_strings({ value("enter"), value("ctrl_enter"), value("cmd_enter") });
    });
}

TypeRef post_process_provider(TypeMap& map)
{
    return map.define({ "PostProcessProvider", kModule, "" }, [](TypeMap& map) {
        return record({
            field("id", string()),
            field("label", string()),
            field("base_url", string()),
            optional_field("allow_base_url_edit", boolean()),
            optional_field("models_endpoint", nullable(string())),
            optional_field("supports_structured_output", boolean()),
            optional_field("api_format", post_process_api_format(map)),
        });
    });
}

TypeRef secret_map(TypeMap& map)
{
    return map.define({ "SecretMap", kModule, "" }, [](TypeMap&) { return alias_of(map_of(string(), string())); });
}

TypeRef theme(TypeMap& map)
{
    return map.define({ "Theme", kModule,
                          " UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light`\n"
                          " and `Dark` force one of the two palettes Vesko already ships." },
        [](TypeMap&) {
            return plain_strings({ value("system"), value("light"), value("dark") });
        });
}

TypeRef keyboard_implementation(TypeMap& map)
{
    return map.define({ "KeyboardImplementation", kModule, "" }, [](TypeMap&) {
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
            return plain_strings({ value("none"), value("minimal"), value("live") });
        });
}

// ---- Shortcut, language, provider and prompt types ----

TypeRef shortcut_activation(TypeMap& map)
{
    return map.define({ "ShortcutActivation", kModule, " How the transcribe shortcut's key events drive a recording." },
        [](TypeMap&) {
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
    return map.define({ "SessionOverride", kModule, " Detect the desktop session, or serve X11 or Wayland whatever is detected." },
        [](TypeMap&) { return plain_strings({ value("auto"), value("x11"), value("wayland") }); });
}

TypeRef language_detection_mode(TypeMap& map)
{
    return map.define({ "LanguageDetectionMode", kModule, " When Vesko's spoken-language detector picks the language for Auto." },
        [](TypeMap&) {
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
            return plain_strings({
                value("openai", " OpenAI-compatible Chat Completions (`/chat/completions`)"),
                value("anthropic", " Anthropic Messages (`/messages`)"),
            });
        });
}

TypeRef llm_prompt(TypeMap& map)
{
    return map.define({ "LLMPrompt", kModule, "" }, [](TypeMap&) {
        return record({
            field("id", string()),
            field("name", string()),
            field("prompt", string()),
        });
    });
}

// ---- Setting enumerations that commands take ----

TypeRef vad_backend(TypeMap& map)
{
    return map.define({ "VadBackend", kModule, "" }, [](TypeMap&) {
        return plain_strings({ value("silero"), value("earshot") });
    });
}

TypeRef chinese_script(TypeMap& map)
{
    return map.define({ "ChineseScript", kModule,
                          " Script applied to Mandarin and Cantonese output. Traditional carries its region\n"
                          " (Taiwan vs Hong Kong forms, e.g. 裡/裏) rather than guessing it." },
        [](TypeMap&) {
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
        return plain_strings({ value("auto"), value("cpu"), value("gpu") });
    });
}

TypeRef log_level(TypeMap& map)
{
    return map.define({ "LogLevel", kModule, "" }, [](TypeMap&) {
        return plain_strings({ value("trace"), value("debug"), value("info"), value("warn"), value("error") });
    });
}

TypeRef model_unload_timeout(TypeMap& map)
{
    return map.define({ "ModelUnloadTimeout", kModule, "" }, [](TypeMap&) {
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
