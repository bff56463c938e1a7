// Pieces more than one page shows: a model with its download state, a level meter, a score bar.

import { commands, type ModelInfo } from "./bindings";
import { button, formatBytes, h } from "./dom";
import { downloadState, markFailed, markStarted, secondsLeft, type DownloadState } from "./downloads";
import { fmt, t } from "./i18n";
import { report, run } from "./state";

export function formatDuration(seconds: number): string {
    const texts = t();
    if (seconds < 60) return fmt(texts.seconds, { n: Math.ceil(seconds) });
    return fmt(texts.minutes, { n: Math.ceil(seconds / 60) });
}

export function progressBar(state: DownloadState): HTMLElement {
    const texts = t();
    const pct = Math.max(0, Math.min(100, state.percentage));
    const bar = h("div", { class: "progress", role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": Math.round(pct) });
    const fill = bar.appendChild(h("div", { class: "progress-fill" }));
    fill.style.width = `${pct}%`;
    const parts: string[] = [];
    if (state.phase === "verifying") {
        parts.push(texts.modelVerifying);
    } else {
        parts.push(`${Math.floor(pct)} %`);
        if (state.total > 0) parts.push(fmt(texts.modelProgress, { done: formatBytes(state.downloaded), total: formatBytes(state.total) }));
        if (state.bytesPerSec) parts.push(fmt(texts.modelRate, { rate: formatBytes(state.bytesPerSec) }));
        const left = secondsLeft(state);
        if (left !== null) parts.push(fmt(texts.modelTimeLeft, { t: formatDuration(left) }));
    }
    return h("div", { class: "download" }, bar, h("p", { class: "progress-text" }, parts.join(" · ")));
}

/** A catalogue size in megabytes; a catalogue without one says so instead of "0 MB". */
export function modelSizeText(sizeMb: number | null | undefined): string {
    const texts = t();
    return typeof sizeMb === "number" && sizeMb > 0 ? fmt(texts.modelSize, { mb: sizeMb }) : texts.modelSizeUnknown;
}

function scoreBar(label: string, score: number): HTMLElement {
    const value = Math.max(0, Math.min(1, score > 1 ? score / 100 : score));
    const meter = h("span", { class: "score", role: "meter", "aria-label": label, "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": Math.round(value * 100) });
    meter.appendChild(h("span", { class: "score-fill" })).style.width = `${value * 100}%`;
    return h("span", { class: "score-row" }, h("span", { class: "score-label" }, label), meter);
}

export async function startDownload(modelId: string, download: () => ReturnType<typeof commands.downloadModel> = () => commands.downloadModel(modelId)): Promise<void> {
    markStarted(modelId);
    const result = await download();
    if (result.status === "error") {
        markFailed(modelId, result.error);
        report(result.error);
    }
}

/**
 * Whether this build can obtain and run the model: the direct downloads, and the files on disk
 * (a built-in model without a download source only once its file is in the models folder). The
 * hub catalogue's files are GGUF models of engine families this build does not contain.
 */
export function availableHere(model: ModelInfo): boolean {
    if (model.source === "Local") return model.is_downloaded || model.is_custom;
    return typeof model.source === "object" && "Url" in model.source;
}

/** A model recommended here when no obtainable model carries the catalogue's mark: fast and fairly accurate. */
const RECOMMENDED_HERE = "small";

/**
 * The models as the pages list them: what runs here first (what is on disk already, then the
 * recommended download, then the other downloads), one card per model name (the one that runs
 * here wins), then the others. Only a model that runs here is recommended.
 */
export function arrangeModels(list: ModelInfo[]): { available: ModelInfo[]; unavailable: ModelInfo[] } {
    const runnable = list.filter(availableHere);
    const marked = runnable.some((m) => m.is_recommended);
    const recommended = (m: ModelInfo): boolean => (marked ? m.is_recommended : m.id === RECOMMENDED_HERE);
    const rank = (m: ModelInfo): number => (m.is_downloaded || m.is_custom ? 0 : recommended(m) ? 1 : 2);
    const available = runnable.map((m, i) => ({ m, i }))
        .sort((a, b) => rank(a.m) - rank(b.m) || a.i - b.i).map(({ m }) => ({ ...m, is_recommended: recommended(m) }));
    const names = new Set(available.map((m) => m.name));
    const unavailable: ModelInfo[] = [];
    for (const m of list) {
        if (availableHere(m) || names.has(m.name)) continue;
        names.add(m.name);
        unavailable.push({ ...m, is_recommended: false });
    }
    return { available, unavailable };
}

export type ModelActions = { selected: string | undefined; onChanged: () => void; allowDelete: boolean };

export function modelCard(model: ModelInfo, actions: ModelActions): HTMLElement {
    const texts = t();
    const state = downloadState(model.id);
    const active = model.id === actions.selected;
    const here = availableHere(model);
    const badges = h("span", { class: "badges" },
        model.is_recommended ? h("span", { class: "badge accent" }, texts.modelRecommended) : null,
        here ? null : h("span", { class: "badge" }, texts.modelNotHere),
        model.is_custom ? h("span", { class: "badge" }, texts.modelCustom) : null,
        model.supports_streaming ? h("span", { class: "badge" }, texts.modelStreaming) : null,
        active ? h("span", { class: "badge ok" }, texts.modelActive) : null,
    );
    const buttons = h("div", { class: "actions" });
    const downloading = model.is_downloading || (state !== undefined && state.phase !== "failed");
    if (!here) {
        buttons.appendChild(h("p", { class: "hint" }, texts.modelNotHereHint));
    } else if (downloading) {
        buttons.appendChild(button(texts.cancel, () => void run(commands.cancelDownload(model.id)).then(actions.onChanged)));
    } else if (!model.is_downloaded) {
        buttons.appendChild(button(model.partial_size > 0 ? texts.modelResume : texts.modelDownload, () => void startDownload(model.id).then(actions.onChanged), "primary"));
    } else {
        if (!active) buttons.appendChild(button(texts.modelUse, () => void run(commands.setActiveModel(model.id)).then(actions.onChanged), "primary"));
        if (actions.allowDelete && !model.is_custom) {
            buttons.appendChild(button(texts.modelDelete, () => {
                if (window.confirm(fmt(texts.modelDeleteConfirm, { name: model.name }))) void run(commands.deleteModel(model.id)).then(actions.onChanged);
            }, "danger"));
        }
    }
    const card = h("article", { class: `model${active ? " active" : ""}${here ? "" : " unavailable"}`, "data-model": model.id },
        h("div", { class: "model-head" }, h("h3", {}, model.name), badges),
        model.description ? h("p", { class: "muted" }, model.description) : null,
        h("div", { class: "model-facts" },
            h("span", {}, modelSizeText(model.size_mb)),
            model.supported_languages.length === 1 ? h("span", {}, texts.modelOneLanguage) : null,
            model.supported_languages.length > 1 ? h("span", {}, fmt(texts.modelLanguages, { n: model.supported_languages.length })) : null,
        ),
        // A score of 0 is a catalogue entry without one, not the worst model.
        h("div", { class: "model-scores" },
            model.accuracy_score > 0 ? scoreBar(texts.modelAccuracy, model.accuracy_score) : null,
            model.speed_score > 0 ? scoreBar(texts.modelSpeed, model.speed_score) : null),
        state && state.phase !== "failed" ? progressBar(state) : null,
        state && state.phase === "failed" ? h("p", { class: "error-text" }, fmt(texts.modelDownloadFailed, { e: state.error ?? "" })) : null,
        buttons,
    );
    return card;
}

/**
 * Draws the models into `list` (what runs here) and `others` (a folded list of what does not),
 * as `arrangeModels` sorts them.
 */
export function drawModelLists(list: HTMLElement, others: HTMLDetailsElement, models: ModelInfo[], actions: ModelActions): void {
    const texts = t();
    list.replaceChildren();
    others.replaceChildren();
    const { available, unavailable } = arrangeModels(models);
    for (const m of available) list.appendChild(modelCard(m, actions));
    others.hidden = unavailable.length === 0;
    const otherList = h("div", { class: "model-list" });
    for (const m of unavailable) otherList.appendChild(modelCard(m, { ...actions, allowDelete: false }));
    others.append(h("summary", {}, fmt(texts.modelsNotHere, { n: unavailable.length })), h("p", { class: "hint" }, texts.modelNotHereHint), otherList);
}

