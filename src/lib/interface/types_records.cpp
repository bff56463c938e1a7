// Notices, history entries, shortcut results, models, devices and the results of single
// commands.

#include "lib/interface/described.hpp"
#include "notices/notice.hpp"
#include "settings/app_settings.hpp"

namespace korvid::interface::types {

using namespace notation;

// ---- Notices ----

TypeRef notice(TypeMap& map)
{
    // The same pattern serves the whole file: define gets a name, a module path and a text, plus a
    // callable that builds the description. The lambda captures nothing and takes its own map
    // parameter, which hides the outer one, so nested types have to be reached through that
    // parameter.
    return map.define({ "Notice", "src/notices", "" }, [](TypeMap& map) {
        // Keys and types come from KORVID_NOTICE_FIELDS, so a new field belongs in that list and
        // not here. The braced entry only attaches text to one field, matched by its key as a
        // string; if "detail" is renamed in the field list, this string has to change with it.
        return KORVID_DESCRIBE_RECORD(notices::Notice, KORVID_NOTICE_FIELDS, map,
            { "detail",
                " What only the core knows and the notice's text shows beside it, such as a\n"
                " model name or a raw error." });
    });
}

// The codes are typed out by hand, and nothing in this function ties them to a C++ enumeration.
// Whoever adds or renames a code has to change this list as well, or the declared set and the
// codes in use drift apart.
TypeRef notice_code(TypeMap& map)
{
    return map.define({ "NoticeCode", "src/notices",
                          " The front end maps each code to its text in its notices module." },
        [](TypeMap&) {
            // Every value here is a bare string with no payload. What varies from case to case,
            // such as the key combinations behind "ShortcutTaken", travels in the notice's
            // separate detail field, so the front end can look up a text by code alone.
            return plain_strings({
                value("TranscriptionFailed"),
                value("PasteFailed"),
                value("PasteBlockedElevated"),
                value("NoMicrophone"),
                value("MicrophoneSilent"),
                value("MicPermissionDenied"),
                value("RecordingFailed"),
                value("ModelLoadFailed"),
                value("NoModelSelected"),
                value("PostProcessFailed"),
                value("FileTranscriptionFailed"),
                value("FilePostProcessFailed"),
                value("CommandFailed", " Korvid Command Mode: das LLM ist gescheitert, die Markierung blieb\n unverändert."),
                value("ShortcutTaken", " Another program holds the key combination of a binding; the detail names\n the combinations."),
            });
        });
}

// The dividing line is whether the user got a result at all, not how serious the cause was. A run
// that yields text in a different form than configured is a "warning"; one that yields nothing is
// an "error".
TypeRef notice_level(TypeMap& map)
{
    return map.define({ "NoticeLevel", "src/notices", "" }, [](TypeMap&) {
        return plain_strings({
            value("error", " Nothing came out, or Vesko can't do its job."),
            value("warning", " The user got a result, but not the one they set up."),
        });
    });
}

TypeRef notice_source(TypeMap& map)
{
    // The text speaks of `Model` and `Shortcut`, but the strings declared below are lower case.
    // Compare against "model" and "shortcut"; the capitalised forms match nothing.
    return map.define({ "NoticeSource", "src/notices",
                          " Each source has one slot in the store. Only dictation notices use the\n"
                          " overlay: a file job finishes while the user is doing something else, and\n"
                          " `Model` is a switch the user made in Settings or the tray; `Shortcut` holds the\n"
                          " bindings' key combinations, which no dictation clears." },
        [](TypeMap&) {
            return plain_strings({ value("dictation"), value("file"), value("model"), value("shortcut") });
        });
}

// ---- History ----

TypeRef history_entry(TypeMap& map)
{
    return map.define({ "HistoryEntry", "src/managers/history", "" }, [](TypeMap& map) {
        // These fields are listed by hand, unlike those of Notice, so a change to the stored entry
        // has to be repeated here. post_process_requested is separate from post_processed_text
        // because the text is nullable: true together with null can express that processing was
        // asked for but no processed text exists, which the text alone could not show.
        return record({
            field("id", i64()),
            field("file_name", string()),
            field("timestamp", i64()),
            field("saved", boolean()),
            field("title", string()),
            field("transcription_text", string()),
            field("post_processed_text", nullable(string())),
            field("post_process_prompt", nullable(string())),
            field("post_process_requested", boolean()),
            field("source_name", nullable(string()),
                " The name of the file this entry was transcribed from; `None` for a\n dictation."),
            field("language", nullable(string()), " The language it was transcribed in, when known."),
            field("language_source", nullable(language_source(map)),
                " How that language was chosen; `None` before it was recorded."),
        });
    });
}

// history_entry calls this getter above its definition, which works because the declaration comes
// from an included header. The field there is nullable, so readers handle five cases: the four
// strings below and null for entries from before the choice was recorded.
TypeRef language_source(TypeMap& map)
{
    return map.define({ "LanguageSource", "src/language_detection", " How a transcription's language was chosen." },
        [](TypeMap&) {
            // "selected" does not prove that the person picked something. If they speak German and
            // English and a model supports only German of the two, the entry still says
            // "selected". "model" covers the other single-language case, where the model itself
            // has just one language.
            return plain_strings({
                value("selected",
                    " The person picked it, or it is the only language of theirs the model\n supports."),
                value("model", " The model decides: its own detection, or its only language."),
                value("detected", " Vesko's detector picked it."),
                value("fallback",
                    " Vesko had to pick without detecting (too little speech, detection\n"
                    " failed or unavailable, or Auto can't work for these languages)."),
            });
        });
}

TypeRef paginated_history(TypeMap& map)
{
    // A page carries no total and no cursor, only the entries and whether more follow. A reader
    // that wants the next page has to work out its position from what it already holds, and should
    // stop on has_more being false rather than on a short or empty list.
    return map.define({ "PaginatedHistory", "src/commands/history", "" }, [](TypeMap& map) {
        return record({
            field("entries", list_of(history_entry(map))),
            field("has_more", boolean()),
        });
    });
}

// ---- Shortcuts ----

TypeRef binding_response(TypeMap& map)
{
    return map.define({ "BindingResponse", "src/shortcut", "" }, [](TypeMap& map) {
        // Nothing in the type ties success to the two nullable fields. A caller has to check
        // binding for null even after reading success as true, and error for null even after
        // reading false.
        return record({
            field("success", boolean()),
            field("binding", nullable(shortcut_binding(map))),
            field("error", nullable(string())),
        });
    });
}

// binding_response nests this type, so a key added to KORVID_SHORTCUT_BINDING_FIELDS shows up in
// the command's answer too. No texts are passed here, which is why the macro call ends after the
// map.
TypeRef shortcut_binding(TypeMap& map)
{
    return map.define({ "ShortcutBinding", "src/settings", "" }, [](TypeMap& map) {
        return KORVID_DESCRIBE_RECORD(settings::ShortcutBinding, KORVID_SHORTCUT_BINDING_FIELDS, map);
    });
}

TypeRef implementation_change_result(TypeMap& map)
{
    return map.define({ "ImplementationChangeResult", "src/shortcut", " Result of changing keyboard implementation" },
        [](TypeMap&) {
            // reset_bindings is a plain list, not a nullable one, so "nothing was reset" is an
            // empty list. It holds binding ids only; the new key combinations have to be read from
            // the settings afterwards.
            return record({
                field("success", boolean()),
                field("reset_bindings", list_of(string()),
                    " List of binding IDs that were reset to defaults due to incompatibility"),
            });
        });
}

TypeRef shortcut_binding_instructions(TypeMap& map)
{
    // BindingLines is declared inside this getter because only the instructions record uses it. It
    // has to come before the outer define, since the second lambda needs the finished TypeRef to
    // describe its list.
    auto binding = map.define({ "BindingLines", "src/shortcut", " How one binding's key is bound on this desktop" },
        [](TypeMap&) {
            // The ids named in the text are a hint for readers, not a closed set: the field is an
            // ordinary string, so a new binding id needs no change of type, only of the text. A
            // desktop without a portal trigger sends an empty string, not null.
            return record({
                field("id", string(), " The binding's id: \"transcribe\", \"transcribe_with_post_process\", \"korvid_command\" or \"cancel\""),
                field("lines", list_of(string()),
                    " Configuration lines: the press starts, the release stops; the cancel key's press cancels"),
                field("toggle_command", string(), " The command a custom shortcut runs: each press starts or stops"),
                field("trigger_description", string(),
                    " The trigger the desktop assigned through its global-shortcuts portal; empty where none"),
            });
        });
    // The lambda captures binding by value. It therefore holds its own TypeRef and does not depend
    // on the local variable, whatever time define chooses to call it. A capture by reference would
    // dangle if the call came after this function returned.
    return map.define({ "ShortcutBindingInstructions", "src/shortcut", " How to bind Korvid's keys on this desktop" },
        [binding](TypeMap&) {
            // Absence is written as an empty string in config_file, whereas other records in this
            // file use null for it. Test for emptiness here; a null check would never be true for
            // a string that is not nullable.
            return record({
                field("desktop", string(), " \"x11\", \"sway\", \"hyprland\", \"kde\", \"gnome\" or \"wayland\""),
                field("config_file", string(), " Where the lines go; empty where there are none"),
                field("bindings", list_of(binding), " Every binding, in the built-in order"),
            });
        });
}

TypeRef session_diagnostics(TypeMap& map)
{
    // SessionMechanism and SessionRoads are both declared before the record that contains them,
    // for the same reason as BindingLines above: their TypeRefs are captured by the last lambda.
    auto mechanism = map.define({ "SessionMechanism", "src/platform/wayland", " One mechanism of the compositor or the portals" },
        [](TypeMap&) {
            // An absent mechanism can still be listed, with its interface name and a null version.
            // Finding an entry in the list therefore does not mean the session offers it; the
            // version has to be checked.
            return record({
                field("interface", string(), " The Wayland global or portal interface that offers it"),
                field("version", nullable(u32()), " Its version; null where it is absent"),
            });
        });
    auto roads = map.define({ "SessionRoads", "src/platform/wayland", " Which layer serves each part, by stable ids" },
        [](TypeMap&) {
            // Each part is chosen separately, so combinations such as typing through
            // "remote_desktop_portal" with overlay "none" can be expressed. "none" is an ordinary
            // string and not null, and shortcuts is the one part whose text names no "none".
            return record({
                field("typing", string(), " \"xtest\", \"virtual_keyboard\", \"remote_desktop_portal\" or \"none\""),
                field("clipboard", string(), " \"x11_selection\", \"data_control\", \"ext_data_control\" or \"none\""),
                field("shortcuts", string(),
                    " \"key_hook\", \"global_shortcuts_portal\", \"compositor_binding\" or \"custom_shortcut\""),
                field("foreground_app", string(), " \"x11_windows\", \"foreign_toplevel\" or \"none\""),
                field("overlay", string(), " \"x11_window\", \"layer_shell\" or \"none\""),
            });
        });
    // Both nested TypeRefs are captured by value, so the callable stays valid on its own. The
    // values describe the session as it was at start; a portal that appears later is not reflected
    // in them.
    return map.define({ "SessionDiagnostics", "src/platform/wayland", " The session's capability record, probed once at start" },
        [mechanism, roads](TypeMap&) {
            // session names only "x11" or "wayland", never the "auto" of the SessionOverride
            // setting, because this record holds the outcome of the choice. reason says what led
            // to it, which tells a forced session from a detected one.
            return record({
                field("session", string(), " \"x11\" or \"wayland\""),
                field("reason", string(), " What chose the session"),
                field("display", string(), " The Wayland display probed; empty when none answered"),
                field("desktop", string(), " As in `ShortcutBindingInstructions`"),
                field("mechanisms", list_of(mechanism)),
                field("roads", roads),
            });
        });
}

TypeRef secure_input_status(TypeMap& map)
{
    return map.define({ "SecureInputStatus", "src/secure_input", "" }, [](TypeMap&) {
        // The culprit's pid and name are nullable independently, so a process may be known by
        // number alone. The three binding lists are not nullable: a list with nothing to report is
        // empty, and a reader can loop over all of them without a null check.
        return record({
            field("enabled", boolean()),
            field("sustained", boolean()),
            field("culprit_pid", nullable(i32())),
            field("culprit_name", nullable(string())),
            field("fallback_active", boolean()),
            field("covered_bindings", list_of(string())),
            field("degraded_bindings", list_of(string())),
            field("uncovered_bindings", list_of(string())),
            field("recorder_blocked", boolean()),
        });
    });
}

TypeRef keyboard_diagnostic_report(TypeMap& map)
{
    return map.define({ "KeyboardDiagnosticReport", "src/secure_input", "" }, [](TypeMap&) {
        // The culprit pair has the same keys and types as in SecureInputStatus, but the flag is
        // called secure_input_enabled here and enabled there, so the two records cannot stand in
        // for each other. The u32 duration in milliseconds reaches about 49.7 days (4,294,967,295
        // / 86,400,000).
        return record({
            field("secure_input_enabled", boolean()),
            field("culprit_pid", nullable(i32())),
            field("culprit_name", nullable(string())),
            field("key_down", u32()),
            field("key_up", u32()),
            field("flags_changed", u32()),
            field("mouse", u32()),
            field("duration_ms", u32()),
        });
    });
}

// ---- Models ----

TypeRef model_info(TypeMap& map)
{
    return map.define({ "ModelInfo", "src/managers/model", "" }, [](TypeMap& map) {
        // is_downloaded and is_downloading are two booleans, so the type allows four combinations
        // and a reader should decide which one it tests first. size_mb carries its unit in its key
        // while partial_size does not; check where both are filled before computing a percentage
        // from them.
        return record({
            field("id", string()),
            field("name", string()),
            field("description", string()),
            field("filename", string()),
            field("source", model_source(map)),
            field("size_mb", u64()),
            field("is_downloaded", boolean()),
            field("is_downloading", boolean()),
            field("partial_size", u64()),
            field("accuracy_score", f32()),
            field("speed_score", f32()),
            field("supports_translation", boolean()),
            field("is_recommended", boolean()),
            field("supported_languages", list_of(string())),
            field("supports_language_selection", boolean()),
            field("is_custom", boolean()),
            field("supports_streaming", boolean()),
            field("supports_language_detection", boolean()),
        });
    });
}

TypeRef model_source(TypeMap& map)
{
    // The variant decides which data exists: a URL with an optional checksum, a repository with a
    // revision, or nothing at all. A new kind of source needs a new variant here and a branch
    // wherever the source is told apart.
    return map.define({ "ModelSource", "src/managers/model",
                          " Where a model comes from and how Vesko obtains it — the routing discriminant\n"
                          " for downloading and on-disk resolution." },
        [](TypeMap&) {
            // With external tagging the variant's name is the only key of the object, for example
            // {"Url": {"url": "...", "sha256": null}}. "Local" is declared with value instead of
            // variant because it has no fields, so it arrives as the bare string "Local". Readers
            // have to test for a string before they look for a key.
            return externally_tagged({
                variant("Url",
                    {
                        field("url", string()),
                        field("sha256", nullable(string()), " Expected SHA-256 for integrity verification; `None` skips it."),
                    },
                    " A direct HTTP download from a URL (today the whisper.cpp model files on huggingface.co)."),
                variant("HuggingFace",
                    { field("repo_id", string()), field("revision", string()) },
                    " A file inside a Hugging Face Hub repository, fetched by the hub client into\n"
                    " the shared hub cache so that other tools reuse it. The file within the\n"
                    " repository is the one `ModelInfo::filename` names."),
                value("Local",
                    " Already present on disk — a user-provided custom model, or one discovered\n"
                    " in a shared cache. Nothing to download."),
            });
        });
}

TypeRef retired_model(TypeMap& map)
{
    return map.define({ "RetiredModel", "src/managers/model", " A retired ONNX model found on disk." }, [](TypeMap&) {
        // replacement_repo is a required string, so a retired model can only be reported together
        // with the repository that takes its place. The record has no download state, since it
        // describes files already on disk.
        return record({
            field("id", string()),
            field("name", string()),
            field("size_mb", u64()),
            field("replacement_repo", string()),
        });
    });
}

TypeRef model_load_status(TypeMap& map)
{
    return map.define({ "ModelLoadStatus", "src/commands", "" }, [](TypeMap&) {
        // current_model is nullable separately from is_loaded. The type does not promise that one
        // follows from the other, so check the name for null before showing it, even when
        // is_loaded is true.
        return record({
            field("is_loaded", boolean()),
            field("current_model", nullable(string())),
        });
    });
}

TypeRef available_accelerators(TypeMap& map)
{
    return map.define({ "AvailableAccelerators", "src/commands", "" }, [](TypeMap& map) {
        // transcribe is a list of open strings and does not reuse TranscribeAcceleratorSetting, so
        // the type checker will not notice a value outside that set. Both lists are plain, so a
        // machine with no GPU to offer is expressed by an empty gpu_devices.
        return record({
            field("transcribe", list_of(string())),
            field("gpu_devices", list_of(gpu_device_option(map))),
        });
    });
}

TypeRef gpu_device_option(TypeMap& map)
{
    return map.define({ "GpuDeviceOption", "src/commands", "" }, [](TypeMap&) {
        // id is text, not a number, and should be passed back unchanged instead of being used as a
        // position in the list. The memory size is in megabytes, as the key says.
        return record({
            field("id", string()),
            field("name", string()),
            field("total_vram_mb", u64()),
        });
    });
}

TypeRef language_status(TypeMap& map)
{
    return map.define({ "LanguageStatus", "src/language_detection",
                          " What the language setting means for one model, as the picker shows it." },
        [](TypeMap& map) {
            // The tag sits beside the variant's own fields, as in {"kind": "detector_missing",
            // "fallback": "en"}; a variant without fields is just {"kind": "auto"}. No variant may
            // therefore have a field called "kind". Note that the language in use is called
            // language in two variants but fallback in "detector_missing".
            return tagged_by("kind", {
                variant("selected", { field("language", string()) }, " The picked language is used."),
                variant("auto", {}, " Decided per transcription, by the model itself or by the detector."),
                variant("detector_missing", { field("fallback", string()) },
                    " Auto needs the detector, which isn't downloaded; `fallback` is used until it is."),
                variant("auto_unavailable", { field("language", string()), field("reason", auto_unavailable_reason(map)) },
                    " Auto can't work here; `language` is used instead."),
            });
        });
}

// This type is nested in the "auto_unavailable" variant of LanguageStatus and uses the same tag
// name. They do not collide because the reason is an object of its own: {"kind":
// "auto_unavailable", "language": "en", "reason": {"kind": "no_match"}}.
TypeRef auto_unavailable_reason(TypeMap& map)
{
    return map.define({ "AutoUnavailableReason", "src/language_detection", " Why Auto can't work for a model." },
        [](TypeMap&) {
            // Only "undetectable" carries data, the languages that stand in the way, so that a
            // message can name them. Read languages only after checking kind; the other two
            // variants do not have the key.
            return tagged_by("kind", {
                variant("one_language", {}, " Only one of their languages, or only one language at all, fits the model."),
                variant("undetectable", { field("languages", list_of(string())) },
                    " The detector can't identify these spoken languages."),
                variant("no_match", {}, " None of their languages fits the model."),
            });
        });
}

// ---- Devices and permissions ----

TypeRef audio_device(TypeMap& map)
{
    return map.define({ "AudioDevice", "src/commands/audio", "" }, [](TypeMap&) {
        // Despite its name, index is a string. Treat it as an opaque identifier: comparing it with
        // a number or sorting by it as one gives wrong results, for example "10" sorts before "2"
        // as text.
        return record({
            field("index", string()),
            field("name", string()),
            field("is_default", boolean()),
        });
    });
}

TypeRef permission_access(TypeMap& map)
{
    return map.define({ "PermissionAccess", "src/commands/audio", "" }, [](TypeMap&) {
        // "unknown" is a third answer beside yes and no. A test for "not allowed" would lump it
        // together with "denied", so code that reacts to a refusal should compare with "denied"
        // itself.
        return plain_strings({ value("allowed"), value("denied"), value("unknown") });
    });
}

TypeRef windows_microphone_permission_status(TypeMap& map)
{
    return map.define({ "WindowsMicrophonePermissionStatus", "src/commands/audio", "" }, [](TypeMap& map) {
        // permission_access runs four times for this one record and hands the same declaration to
        // define each time. The getters thus rely on define accepting a repeated name; a change
        // that made it reject duplicates would break this record first. supported is separate from
        // the four answers, so look at it before reading them.
        return record({
            field("supported", boolean()),
            field("overall_access", permission_access(map)),
            field("device_access", permission_access(map)),
            field("app_access", permission_access(map)),
            field("desktop_app_access", permission_access(map)),
        });
    });
}

TypeRef custom_sounds(TypeMap& map)
{
    return map.define({ "CustomSounds", "src/commands/audio", "" }, [](TypeMap&) {
        return record({
            field("start", boolean()),
            field("stop", boolean()),
        });
    });
}

// ---- The product's own results ----

TypeRef korvid_today_stats(TypeMap& map)
{
    return map.define({ "KorvidTodayStats", "src/korvid", "" }, [](TypeMap&) {
        // The average is nullable because a day without dictations has none; null keeps that apart
        // from a real average of 0 ms. Handle it before formatting or calculating. The total of
        // words is u64, while each element of recent_words is u32.
        return record({
            field("dictations", u32()),
            field("words", u64()),
            field("avg_total_ms", nullable(u64())),
            field("recent_words", list_of(u32())),
        });
    });
}

TypeRef korvid_window_info(TypeMap& map)
{
    // The German texts are arguments handed to the notation, not source comments. Rewording or
    // translating them changes the description that is built, so treat them like the other field
    // texts.
    return map.define({ "KorvidWindowInfo", "src/lib", "" }, [](TypeMap&) {
        return record({
            field("custom_title_bar", boolean(), " Die Oberfläche zeichnet ihre eigene Titelleiste (immer an)."),
            field("supports_translucency", boolean(), " Das System kann den Fensterhintergrund durchscheinen lassen."),
            field("transparency_effects", boolean(), " Der Schalter „Transparenzeffekte“ des Systems ist an."),
        });
    });
}

TypeRef korvid_storage_status(TypeMap& map)
{
    return map.define({ "KorvidStorageStatus", "src/commands/app", "" }, [](TypeMap&) {
        // The two nullable strings report different events. settings_kept_as gives the place an
        // unreadable file was moved to; settings_not_used gives the reason a file is left alone,
        // in which case later changes are not saved. Null in either means that event did not
        // occur.
        return record({
            field("keys_persistent", boolean(), " Ein Schlüsselbund hält die API-Schlüssel; sonst nur bis zum Beenden."),
            field("settings_kept_as", nullable(string()), " Wohin eine unlesbare Einstellungsdatei verschoben wurde."),
            field("settings_not_used", nullable(string()), " Warum die Einstellungsdatei nicht benutzt wird (eine Verknüpfung, der Korvid\n nicht folgt); Änderungen werden dann nicht gespeichert."),
        });
    });
}

TypeRef training_info(TypeMap& map)
{
    return map.define({ "TrainingInfo", "src/korvid/training", "" }, [](TypeMap&) {
        // minutes is fractional, so 90 seconds of audio are 1.5. samples and reviewed are plain
        // counts, and the type does not enforce that reviewed stays at or below samples; guard a
        // progress value, and avoid dividing when samples is 0.
        return record({
            field("dir", string()),
            field("samples", u32()),
            field("minutes", f64()),
            field("reviewed", u32()),
        });
    });
}

TypeRef local_llm_status(TypeMap& map)
{
    return map.define({ "LocalLlmStatus", "src/korvid/local_llm", "" }, [](TypeMap&) {
        // Sizes are in bytes and declared f64, unlike size_mb in ModelInfo, which is u64 in
        // megabytes. An f64 holds whole numbers exactly up to 2^53, far beyond any model file. gpu
        // has three states: true, false, and null when there is no answer, so a plain truth test
        // would merge the last two.
        return record({
            field("model_name", string()),
            field("size_bytes", f64()),
            field("downloaded", boolean()),
            field("downloading", boolean()),
            field("downloaded_bytes", f64()),
            field("running", boolean()),
            field("gpu", nullable(boolean())),
        });
    });
}

}
