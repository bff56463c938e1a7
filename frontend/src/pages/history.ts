// History: every entry with play, keep, copy, re-transcribe and delete, and file transcription.

import { commands } from "../bindings";
import { button, field, h } from "../dom";
import { t } from "../i18n";
import { historyList } from "../history_list";
import { extras } from "../shell";
import { report, run } from "../state";

const MEDIA_EXTENSIONS = ["wav", "mp3", "m4a", "ogg", "opus", "flac", "aac", "webm", "mp4", "mkv", "mov"];

export function renderHistory(main: HTMLElement): () => void {
    const texts = t();
    const path = h("input", { type: "text", class: "grow", spellcheck: "false", autocomplete: "off" });
    const pick = extras().pickFile;
    const choose = pick
        ? button(texts.fileChoose, async () => {
            const chosen = await pick({ title: texts.fileDialogTitle, filters: [{ name: texts.fileFilterMedia, extensions: MEDIA_EXTENSIONS }] });
            if (chosen) path.value = chosen;
        })
        : null;
    const start = button(texts.fileStart, async () => {
        const file = path.value.trim();
        if (!file) return;
        start.disabled = true;
        const entry = await run(commands.transcribeFile(file));
        start.disabled = false;
        if (entry) {
            path.value = "";
            report(texts.fileAdded, false);
        }
    }, "primary");
    const list = historyList({ full: true });
    main.append(
        h("section", { class: "card" }, h("h2", {}, texts.fileTitle),
            h("div", { class: "row" }, field(texts.filePath, path), choose, start)),
        h("section", { class: "card" }, h("h2", {}, texts.historyTitle), list.element),
    );
    return list.stop;
}
