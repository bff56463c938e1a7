// The local language model that the provider "korvid_local" cleans up with: its file, its
// download (resumable, with progress from "korvid-local-llm-progress") and whether the compute
// program runs. The core's status is the truth; "korvid-local-llm-changed" asks for it again.
// What outlives one panel (the last error, the rate samples) is kept here, so a panel drawn
// again while a download runs shows the same.

import { commands, type LocalLlmStatus } from "./bindings";
import { progressBar } from "./components";
import { button, clear, formatBytes, h, uid } from "./dom";
import { fmt, t } from "./i18n";
import { listenPlain } from "./shell";

export const LOCAL_PROVIDER_ID = "korvid_local";

/** The text the download rejects with when it stopped because it was asked to. */
const CANCELLED = "abgebrochen";
/** The rate is the mean over this window, so single bursts of pieces do not make it jump. */
const RATE_WINDOW_MS = 5000;
/** A rate over less time than this says little; none is shown until then. */
const RATE_MIN_SPAN_MS = 1000;

type Sample = { at: number; bytes: number };

const shared = {
    status: undefined as LocalLlmStatus | undefined,
    total: 0,
    samples: [] as Sample[],
    error: "",
    note: "",
    /** Set by Cancel, cleared by the next Download: the download's "abgebrochen" is then no failure. */
    cancelAsked: false,
    busy: false,
};
const redraws = new Set<() => void>();

function redrawAll(): void {
    for (const redraw of redraws) redraw();
}

/** Bytes per second over the window, or null while too little time has passed. */
export function rateOf(samples: readonly Sample[]): number | null {
    if (samples.length < 2) return null;
    const first = samples[0]!;
    const last = samples[samples.length - 1]!;
    const span = last.at - first.at;
    if (span < RATE_MIN_SPAN_MS) return null;
    return Math.max(0, ((last.bytes - first.bytes) * 1000) / span);
}

function addSample(bytes: number, at: number): void {
    const last = shared.samples[shared.samples.length - 1];
    // A failed piece attempt takes its bytes back out of the count: measure again from here.
    if (last && bytes < last.bytes) shared.samples = [];
    shared.samples.push({ at, bytes });
    while (shared.samples.length > 2 && at - shared.samples[1]!.at >= RATE_WINDOW_MS) shared.samples.shift();
}

async function refresh(): Promise<void> {
    try {
        shared.status = await commands.korvidLocalLlmStatus();
        if (!shared.status.downloading) shared.samples = [];
    } catch (e) {
        shared.error = fmt(t().localModelStatusFailed, { e: e instanceof Error ? e.message : String(e) });
    }
    redrawAll();
}

async function download(): Promise<void> {
    const texts = t();
    shared.error = "";
    shared.note = "";
    shared.cancelAsked = false;
    shared.samples = [];
    if (shared.status) shared.status = { ...shared.status, downloading: true };
    redrawAll();
    const result = await commands.korvidLocalLlmDownload();
    if (result.status === "error") {
        if (result.error === CANCELLED && shared.cancelAsked) shared.note = texts.localModelStopped;
        else shared.error = fmt(texts.modelDownloadFailed, { e: result.error });
    }
    await refresh();
}

async function cancel(): Promise<void> {
    shared.cancelAsked = true;
    redrawAll();
    try {
        await commands.korvidLocalLlmCancel();
    } catch (e) {
        shared.cancelAsked = false;
        shared.error = e instanceof Error ? e.message : String(e);
        redrawAll();
    }
}

async function remove(name: string): Promise<void> {
    const texts = t();
    if (!window.confirm(fmt(texts.localModelDeleteConfirm, { name }))) return;
    shared.error = "";
    shared.note = "";
    shared.busy = true;
    redrawAll();
    try {
        const result = await commands.korvidLocalLlmDelete();
        if (result.status === "error") shared.error = fmt(texts.localModelDeleteFailed, { e: result.error });
    } finally {
        shared.busy = false;
    }
    await refresh();
}

function stateText(s: LocalLlmStatus): { key: string; text: string } {
    const texts = t();
    if (s.downloading) return { key: "downloading", text: texts.localModelDownloading };
    if (s.running) return { key: "running", text: s.gpu ? texts.localModelRunningGpu : texts.localModelRunningCpu };
    if (s.downloaded) return { key: "downloaded", text: texts.localModelDownloaded };
    if (s.downloaded_bytes > 0) {
        return { key: "partial", text: fmt(texts.localModelPartial, { done: formatBytes(s.downloaded_bytes), total: formatBytes(s.size_bytes) }) };
    }
    return { key: "absent", text: texts.localModelAbsent };
}

function progress(s: LocalLlmStatus): HTMLElement {
    const total = shared.total > 0 ? shared.total : s.size_bytes;
    const done = Math.min(s.downloaded_bytes, total);
    return progressBar({
        modelId: LOCAL_PROVIDER_ID,
        // Every byte is in: the core checks the file's digest before it renames it.
        phase: total > 0 && done >= total ? "verifying" : "downloading",
        downloaded: done,
        total,
        percentage: total > 0 ? (done * 100) / total : 0,
        bytesPerSec: rateOf(shared.samples),
    });
}

/** What decides the panel's controls; while it stays the same, progress only swaps the bar. */
function shape(s: LocalLlmStatus | undefined): string {
    return JSON.stringify([s && stateText(s), s?.downloaded, shared.error, shared.note, shared.cancelAsked, shared.busy]);
}

function drawPanel(body: HTMLElement): void {
    const texts = t();
    const s = shared.status;
    const bar = body.querySelector(".download");
    if (s?.downloading && bar && body.dataset.shape === shape(s)) {
        bar.replaceWith(progress(s));
        return;
    }
    // Four events a second redraw nothing else, so a focused button keeps its focus; a new
    // state hands the focus to its first button.
    const hadFocus = body.contains(document.activeElement);
    clear(body);
    body.dataset.shape = shape(s);
    if (!s) {
        body.append(shared.error ? h("p", { class: "error-text", role: "alert" }, shared.error) : h("p", { class: "muted" }, texts.loading));
        return;
    }
    const state = stateText(s);
    body.dataset.state = state.key;
    body.append(
        h("p", { class: "local-model-facts" }, h("strong", {}, s.model_name), ` · ${formatBytes(s.size_bytes)}`),
        h("p", { class: "local-model-state" }, state.text),
    );
    if (s.downloading) body.appendChild(progress(s));
    if (shared.error) body.appendChild(h("p", { class: "error-text", role: "alert" }, shared.error));
    if (shared.note) body.appendChild(h("p", { class: "hint" }, shared.note));

    const actions = h("div", { class: "actions" });
    if (s.downloading) {
        const stop = button(shared.cancelAsked ? texts.localModelCancelling : texts.cancel, () => void cancel());
        stop.disabled = shared.cancelAsked;
        actions.appendChild(stop);
    } else {
        if (!s.downloaded) {
            const get = button(s.downloaded_bytes > 0 ? texts.modelResume : texts.modelDownload, () => void download(), "primary");
            get.disabled = shared.busy;
            actions.appendChild(get);
        }
        if (s.downloaded || s.downloaded_bytes > 0) {
            const del = button(texts.delete, () => void remove(s.model_name), "danger");
            del.disabled = shared.busy;
            actions.appendChild(del);
        }
    }
    body.appendChild(actions);
    if (hadFocus) actions.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
}

/**
 * The panel as a settings card. Its event subscriptions end with the function it pushes onto
 * `stops`, which the page calls when it draws something else.
 */
export function localModelPanel(stops: (() => void)[]): HTMLElement {
    const texts = t();
    const id = uid("s");
    const body = h("div", { class: "local-model-body" });
    const card = h("section", { class: "card local-model", "aria-labelledby": id },
        h("h2", { id }, texts.localModelTitle),
        h("p", { class: "hint" }, texts.localModelHint),
        body);
    const redraw = (): void => drawPanel(body);
    redraws.add(redraw);
    let stopped = false;
    const unlisten: (() => void)[] = [];
    const keep = (stop: () => void): void => {
        if (stopped) stop();
        else unlisten.push(stop);
    };
    void listenPlain("korvid-local-llm-progress", (p) => {
        shared.total = p.total;
        addSample(p.downloaded, performance.now());
        // A progress event means a download runs, even if the last status said otherwise.
        if (shared.status) shared.status = { ...shared.status, downloading: true, downloaded_bytes: p.downloaded };
        redrawAll();
    }).then(keep);
    void listenPlain("korvid-local-llm-changed", () => void refresh()).then(keep);
    stops.push(() => {
        stopped = true;
        redraws.delete(redraw);
        unlisten.forEach((u) => u());
    });
    redraw();
    void refresh();
    return card;
}
