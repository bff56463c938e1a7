// The dictation profile `KorvidSettings` and the types it brings. Its doc texts are German, like
// the product's other setting texts.

#include "lib/interface/types.hpp"

namespace korvid::interface::types {

using namespace notation;

namespace {
// Every type in this file is declared with this module, so the text goes into all their identity
// hashes; changing it changes every one of those ids at once.
constexpr char kModule[] = "src/korvid/settings";
}

// One call on an empty map enters ten types: this record, the seven it names directly, `ToneStyle`
// through the styles and `AppCategory` through the app rules. The record itself is a placeholder
// until all of them are described. A later call on the same map finds the identity and returns the
// reference without running the builder.
TypeRef korvid_settings(TypeMap& map)
{
    return map.define({ "KorvidSettings", kModule, "" }, [](TypeMap& map) {
        // Every key is made with `field`, so none may be missing and none is nullable; where "not
        // set" is possible, the doc text gives the empty string that meaning, as for
        // `detail_color` and `pill_style`. `accent`, `detail_color` and `pill_style` are plain
        // strings whose accepted names stand only in the doc texts, whereas `translucency` and
        // `window_controls` are enumerations with their values in the description. Likewise the 0
        // to 100 ranges are doc text; the type itself says just `u8`. The fields keep the order
        // written here.
        return record({
            field("enabled", boolean(), " Korvid-Pipeline statt Veskos Prompt-Nachbearbeitung verwenden."),
            field("cleanup_level", cleanup_level(map)),
            field("styles", korvid_styles(map)),
            field("dictionary", string(),
                " Eine Zeile pro Eintrag. `Begriff` = so schreiben (Hinweis an LLM und\n"
                " Spracherkennung). `gehört -> geschrieben` = feste Ersetzung, läuft vor\n"
                " und nach dem LLM. Leere rechte Seite löscht das Wort. `#` = Kommentar."),
            field("snippets", list_of(snippet(map))),
            field("app_rules", list_of(app_rule(map))),
            field("llm_in_terminal", boolean(), " LLM auch in Terminals laufen lassen (Standard: aus, nur Regeln)."),
            field("send_app_context", boolean(), " App-Name und Kategorie an das LLM geben."),
            field("send_previous_dictation", boolean(), " Vorheriges Diktat als Kontext mitgeben (Kontinuität)."),
            field("min_words_for_llm", u32(), " Unter dieser Wortzahl läuft kein LLM."),
            field("command_mode_enabled", boolean(), " Command Mode (markierten Text per Sprache bearbeiten)."),
            field("latency_log", boolean(), " Pro Diktat ASR-, LLM- und Einfüge-Zeit in eine Datei schreiben."),
            field("collect_training_data", boolean(),
                " Jede Diktat-Aufnahme samt Text in den Trainingsordner kopieren (für\n"
                " ein eigenes Erkennungsmodell, siehe `korvid::training`). Bleibt lokal."),
            field("user_name", string(), " Optional: dein Name, damit er richtig geschrieben wird."),
            field("paste_into_start_field", boolean(),
                " In das Fenster einfügen, das beim Drücken des Hotkeys vorne war, auch\n"
                " wenn der Nutzer inzwischen woanders hingeklickt hat."),
            field("return_after_paste", boolean(),
                " Nach so einem Einfügen zurück in das Fenster springen, in dem der\n Nutzer gerade war."),
            field("accent", string(),
                " Theme der Oberfläche: `klar`, `nacht`, `aurora`, `ozean`, `abendrot`,\n"
                " `wald` oder `graphit`. Ältere Werte gelten als `nacht`."),
            field("translucency", translucency(map)),
            field("transparency", u8(), " Wie stark der Desktop durch das Fenster scheint, 0 (deckend) bis 100."),
            field("detail_color", string(),
                " Akzentfarbe für Schalter, Regler und Markierungen, z. B. `blau`.\n Leer = die Farbe des Themes."),
            field("accent_strength", u8(), " Wie stark die Akzentfarbe Glas-Hintergrund und Karten tönt, 0–100."),
            field("pill_style", string(),
                " Stil der Aufnahme-Leiste: leer (Standard), `glas`, `neon`, `aurora`\n oder `akzent`."),
            field("cloud_asr_enabled", boolean(), " Spracherkennung in der Cloud statt lokal (Grafikkarte bleibt frei)."),
            field("cloud_asr_base_url", string(), " OpenAI-kompatible Basis-URL, Standard Groq."),
            field("cloud_asr_api_key", string()),
            field("cloud_asr_model", string(),
                " Standard `whisper-large-v3`.\n"
                " Die Sprache kommt aus den allgemeinen Spracheinstellungen\n"
                " (`selected_language`, `spoken_languages`), siehe `cloud_asr::language_for`."),
            field("window_controls", window_controls(map), " Fensterknöpfe in der eigenen Titelleiste."),
            field("mic_environment", mic_environment(map),
                " Wo diktiert wird. Setzt `mic_sensitivity` und `noise_filter_strength` passend;\n"
                " danach lassen sich beide noch fein einstellen."),
            field("mic_sensitivity", u8(),
                " 0 = nur lautes, nahes Sprechen; 100 = auch leises Sprechen. Bestimmt die\n"
                " Schwelle der Spracherkennung (VAD) und das Pegeltor, siehe\n"
                " `audio_filter::Sensitivity`."),
            field("noise_filter_strength", u8(),
                " Wie stark Nebengeräusche vor der Spracherkennung herausgerechnet\n"
                " werden (RNNoise): 0 = aus, 100 = voll. Dazwischen wird das gefilterte\n"
                " Signal anteilig mit dem Original gemischt, damit Sprache natürlich bleibt."),
            field("voice_focus", u8(),
                " Stimmfokus: dämpft, was deutlich leiser ist als die eigene Stimme in\n"
                " der Aufnahme (Stimmen weiter weg). 0 = aus, 100 = stark. Relativ zur\n"
                " eigenen Lautstärke, damit leises Sprechen (Unterricht) erhalten bleibt."),
            field("pill_size", u16(), " Größe der Aufnahme-Leiste in Prozent (85, 100, 125, 150)."),
        });
    });
}

// The level is a required enumeration value, so switching the LLM off is the string "none" and not
// a null or a missing key.
TypeRef cleanup_level(TypeMap& map)
{
    return map.define({ "CleanupLevel", kModule, " Wie stark das LLM den diktierten Text bereinigt." }, [](TypeMap&) {
        // The doc texts build on each other: `medium` is described as doing something in addition
        // to `light`, so a change to the text of `light` also changes how `medium` reads.
        return plain_strings({
            value("none", " Kein LLM, nur Regeln (Wörterbuch, Snippets)."),
            value("light", " Füllwörter weg, Selbstkorrekturen auflösen, Zeichensetzung, Grammatik."),
            value("medium", " Zusätzlich knapper und klarer formulieren."),
        });
    });
}

// The four keys share one type: the first `tone_style` call describes it and the other three get
// the same reference. A value looks like {"personal": "casual", "work": "formal", "email":
// "formal", "other": "casual"}.
TypeRef korvid_styles(TypeMap& map)
{
    return map.define({ "KorvidStyles", kModule, "" }, [](TypeMap& map) {
        // The keys match four of the eight `AppCategory` values; `terminal`, `code`, `ai` and
        // `document` have no tone of their own here. A new category therefore does not bring a new
        // key by itself.
        return record({
            field("personal", tone_style(map)),
            field("work", tone_style(map)),
            field("email", tone_style(map)),
            field("other", tone_style(map)),
        });
    });
}

TypeRef tone_style(TypeMap& map)
{
    return map.define({ "ToneStyle", kModule, " Ton für eine App-Kategorie." }, [](TypeMap&) {
        // Stored values are written in lower case with underscores, so the two-word tone is
        // "very_casual"; a reader must compare against exactly this spelling.
        return plain_strings({ value("formal"), value("casual"), value("very_casual"), value("excited") });
    });
}

// The settings hold these in a list, whose order is kept but whose triggers are not described as
// unique. Both fields are required strings, as in {"trigger": "my address", "expansion": "Main
// Street 1"}.
TypeRef snippet(TypeMap& map)
{
    return map.define({ "Snippet", kModule, " Sprach-Textbaustein: gesprochener Auslöser wird durch den Text ersetzt." },
        [](TypeMap&) {
            return record({
                field("trigger", string()),
                field("expansion", string()),
            });
        });
}

TypeRef app_rule(TypeMap& map)
{
    // This builder uses its map parameter, unlike the one for `Snippet`, because the category has
    // to be registered in the same map; `define` passes itself in, so the inner `map` is the outer
    // one.
    return map.define({ "AppRule", kModule, " Eigene Regel: Prozessname oder Teil des Fenstertitels → Kategorie." },
        [](TypeMap& map) {
            // One `pattern` serves both process names and parts of window titles, with no key
            // saying which is meant. A rule looks like {"pattern": "slack.exe", "category":
            // "work"}.
            return record({
                field("pattern", string(), " z. B. `slack.exe` oder `Jira` (Groß-/Kleinschreibung egal)."),
                field("category", app_category(map)),
            });
        });
}

// The two values set both the look and the side of the buttons, so there is no separate key for
// their position. The default is mentioned only in the doc text, since a description holds no
// defaults.
TypeRef window_controls(TypeMap& map)
{
    return map.define({ "WindowControls", kModule, " Aussehen der Fensterknöpfe in der Titelleiste." }, [](TypeMap&) {
        return plain_strings({
            value("mac", " Rot, Gelb, Grün links wie unter macOS."),
            value("windows", " Minimieren, Maximieren, Schließen rechts (Standard)."),
        });
    });
}

// Only the name of the preset is described here. The numbers it stands for are not part of the
// type; they travel in the record's own fields `mic_sensitivity` and `noise_filter_strength`.
TypeRef mic_environment(TypeMap& map)
{
    return map.define({ "MicEnvironment", kModule, " Aufnahme-Umgebung: Voreinstellung für Empfindlichkeit und Filter." },
        [](TypeMap&) {
            // `custom` is the value for levels set by hand, so unlike the other five it names no
            // surroundings.
            return plain_strings({
                value("home", " Zuhause, ruhig: auch leises Sprechen aufnehmen."),
                value("normal", " Für die meisten Räume."),
                value("office", " Büro: Tastaturen und Kollegen in der Nähe."),
                value("school", " Schule, Unterricht: nur die eigene Stimme nah am Mikrofon."),
                value("cafe", " Café, Bahn, unterwegs: dauernd laut, Musik, Gerede."),
                value("custom", " Von Hand eingestellt."),
            });
        });
}

// `AppRule` refers to this type, so it enters the map together with the settings even though the
// settings record does not name it directly.
TypeRef app_category(TypeMap& map)
{
    return map.define({ "AppCategory", kModule,
                          " Wofür das fokussierte Fenster benutzt wird. Reihenfolge der Erkennung:\n"
                          " Terminal > Code > KI > E-Mail > Arbeit > Privat > Dokument > Sonstiges." },
        [](TypeMap&) {
            // The variants are listed in the same order as the detection order in the doc text,
            // from `terminal` down to `other`. Nothing here ties the two together, so a new
            // category has to be placed in both.
            return plain_strings({
                value("terminal"),
                value("code"),
                value("ai"),
                value("email"),
                value("work"),
                value("personal"),
                value("document"),
                value("other"),
            });
        });
}

// `off` is an ordinary value of the enumeration, so the setting needs no separate switch. How
// strongly the desktop shows through is a field of its own, `transparency`, next to this one in
// the settings.
TypeRef translucency(TypeMap& map)
{
    return map.define({ "Translucency", kModule, " Durchscheinender Fensterhintergrund (Windows 11)." }, [](TypeMap&) {
        return plain_strings({
            value("off"),
            value("mica", " Ruhig, nimmt die Farbe des Desktop-Hintergrunds leicht auf."),
            value("acrylic", " Stärker durchsichtig, wie Milchglas."),
            value("clear",
                " Klarglas: leichter Weichzeichner, der Desktop bleibt verschwommen\n"
                " erkennbar (siehe `window_style::set_light_blur`)."),
        });
    });
}

}
