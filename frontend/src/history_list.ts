// A paged list of history entries (30 at a time, the last id as the cursor) kept current by
// "history-update-payload". Home shows it short; History shows every action.

import { commands, events, type HistoryEntry } from "./bindings";
import { button, clear, h } from "./dom";
import { fmt, languageName, locale, t } from "./i18n";
import { jobOf, onJobs } from "./jobs";
import { copyText, extras } from "./shell";
import { report, run } from "./state";

export const PAGE_SIZE = 30;

export function formatTime(timestamp: number): string {
    const ms = timestamp < 1e12 ? timestamp * 1000 : timestamp;
    return new Date(ms).toLocaleString(locale(), { dateStyle: "medium", timeStyle: "short" });
}

export function jobText(entryId: number): string | null {
    const job = jobOf(entryId);
    if (!job) return null;
    const texts = t();
    switch (job.state) {
        case "queued": return texts.jobQueued;
        case "running": return fmt(texts.jobRunning, { pct: job.percent });
        case "finished": return texts.jobFinished;
        case "failed": return fmt(texts.jobFailed, { e: job.error });
    }
}

function stopAudio(audio: HTMLAudioElement | undefined): void {
    if (!audio) return;
    audio.pause();
    if (audio.dataset.source) URL.revokeObjectURL(audio.dataset.source);
    audio.remove();
}

export function historyList(opts: { full: boolean; onUpdate?: () => void }): { element: HTMLElement; stop: () => void } {
    const texts = t();
    const list = h("ul", { class: `history-list${opts.full ? "" : " compact"}` });
    const more = button(texts.historyMore, () => void loadPage(), "load-more");
    const empty = h("p", { class: "muted" }, texts.historyEmpty);
    const element = h("div", { class: "history" }, list, empty, more);
    let entries: HistoryEntry[] = [];
    let hasMore = false;
    let loading = false;
    let stopped = false;
    const unlisteners: (() => void)[] = [];
    // One player per entry, kept across redraws so a job's progress does not stop playback.
    const players = new Map<number, HTMLAudioElement>();

    const draw = (): void => {
        clear(list);
        for (const entry of entries) list.appendChild(entryItem(entry));
        empty.hidden = entries.length > 0 || loading;
        more.hidden = !hasMore;
    };

    const loadPage = async (): Promise<void> => {
        if (loading) return;
        loading = true;
        more.disabled = true;
        const cursor = entries.length > 0 ? entries[entries.length - 1]!.id : null;
        const page = await run(commands.getHistoryEntries(cursor, PAGE_SIZE));
        loading = false;
        more.disabled = false;
        if (page && !stopped) {
            const known = new Set(entries.map((e) => e.id));
            entries = entries.concat(page.entries.filter((e) => !known.has(e.id)));
            hasMore = page.has_more;
        }
        draw();
    };

    const entryItem = (entry: HistoryEntry): HTMLElement => {
        const text = entry.post_processed_text ?? entry.transcription_text;
        const job = jobText(entry.id);
        const head = h("div", { class: "entry-head" },
            h("span", { class: "entry-time" }, formatTime(entry.timestamp)),
            entry.source_name ? h("span", { class: "badge" }, fmt(texts.historyFromFile, { name: entry.source_name })) : null,
            entry.saved ? h("span", { class: "badge ok" }, texts.historyKept) : null,
            opts.full && entry.language ? h("span", { class: "muted" }, fmt(texts.historyLanguage, { lang: languageName(entry.language) })) : null,
            job ? h("span", { class: "badge job", role: "status" }, job) : null,
        );
        const item = h("li", { class: "entry", "data-id": entry.id }, head, h("p", { class: "entry-text" }, text));
        if (opts.full && entry.post_processed_text !== null && entry.post_processed_text !== entry.transcription_text) {
            item.appendChild(h("details", {}, h("summary", {}, texts.historyOriginal), h("p", { class: "entry-text" }, entry.transcription_text)));
        }
        if (opts.full) item.appendChild(entryActions(entry, item));
        const player = players.get(entry.id);
        if (player) item.appendChild(player);
        return item;
    };

    const entryActions = (entry: HistoryEntry, item: HTMLElement): HTMLElement => {
        const actions = h("div", { class: "actions" });
        const text = entry.post_processed_text ?? entry.transcription_text;
        actions.appendChild(button(texts.historyPlay, () => void play(entry, item)));
        const keep = button(entry.saved ? texts.historyKept : texts.historyKeep, () => void run(commands.toggleHistoryEntrySaved(entry.id)));
        keep.setAttribute("aria-pressed", String(entry.saved));
        actions.appendChild(keep);
        const copy = button(texts.historyCopy, async () => {
            if (await copyText(text)) copy.textContent = texts.historyCopied;
        });
        actions.appendChild(copy);
        const running = jobOf(entry.id);
        if (running && (running.state === "queued" || running.state === "running")) {
            actions.appendChild(button(texts.historyStop, () => void commands.cancelHistoryEntryTranscription(entry.id)));
        } else {
            actions.appendChild(button(texts.historyRetry, () => void commands.retryHistoryEntryTranscription(entry.id)));
        }
        actions.appendChild(button(texts.delete, () => {
            if (window.confirm(texts.historyDeleteConfirm)) void run(commands.deleteHistoryEntry(entry.id));
        }, "danger"));
        return actions;
    };

    // The recording is fetched from the shell and played from memory: the web view's media
    // player reads no custom scheme, but a blob.
    const play = async (entry: HistoryEntry, item: HTMLElement): Promise<void> => {
        const toUrl = extras().assetUrl;
        if (!toUrl) {
            report(texts.historyNoAudio);
            return;
        }
        const path = await run(commands.getAudioFilePath(entry.file_name));
        if (path === undefined) return;
        let blob: Blob;
        try {
            const response = await fetch(toUrl(path));
            if (!response.ok) throw new Error(String(response.status));
            blob = await response.blob();
        } catch {
            report(texts.historyAudioFailed);
            return;
        }
        stopAudio(players.get(entry.id));
        const source = URL.createObjectURL(blob);
        const audio = h("audio", { controls: true, src: source });
        audio.dataset.source = source;
        players.set(entry.id, audio);
        item.appendChild(audio);
        void audio.play().catch(() => undefined);
    };

    void events.historyUpdatePayload.listen((event) => {
        const p = event.payload;
        if (p.action === "added") entries = [p.entry, ...entries.filter((e) => e.id !== p.entry.id)];
        else if (p.action === "updated") entries = entries.map((e) => (e.id === p.entry.id ? p.entry : e));
        else if (p.action === "deleted") {
            entries = entries.filter((e) => e.id !== p.id);
            stopAudio(players.get(p.id));
            players.delete(p.id);
        }
        else if (p.action === "toggled") entries = entries.map((e) => (e.id === p.id ? { ...e, saved: !e.saved } : e));
        draw();
        opts.onUpdate?.();
    }).then((stop) => (stopped ? stop() : unlisteners.push(stop)));
    unlisteners.push(onJobs(draw));

    void loadPage();
    return { element, stop: () => { stopped = true; for (const audio of players.values()) stopAudio(audio); for (const u of unlisteners) u(); } };
}
