// Models: the catalogue in display order with download, cancel, delete and switch; custom
// models found on disk; the language detector; retired models; the loaded model.

import { commands, type ModelInfo, type ModelUnloadTimeout, type RetiredModel } from "../bindings";
import { drawModelLists, modelSizeText, progressBar, startDownload } from "../components";
import { button, clear, field, h, select } from "../dom";
import { downloadState, onDownload } from "../downloads";
import { fmt, t } from "../i18n";
import { listenPlain } from "../shell";
import { currentSettings, patchSettings, run } from "../state";

const DETECTOR_ID = "language-detector";

/** The models folder with a button that opens it, and the rescan for files put there. */
export function modelsFolder(refresh: () => Promise<void>): HTMLElement {
    const texts = t();
    const path = h("code", { class: "models-path" });
    void run(commands.getAppDirPath()).then((dir) => {
        if (dir) path.textContent = `${dir.replace(/\/+$/, "")}/models`;
    });
    return h("div", { class: "models-folder" },
        h("p", { class: "hint" }, texts.modelsCustomHint), path,
        h("div", { class: "actions" },
            button(texts.modelsOpenFolder, () => void run(commands.openModelsFolder()), "small"),
            button(texts.modelRescan, () => void run(commands.rescanLocalModels()).then(refresh), "small")));
}

export function renderModels(main: HTMLElement): () => void {
    const texts = t();
    const status = h("div", { class: "load-status" });
    const list = h("div", { class: "model-list" });
    const detector = h("div");
    const retired = h("div");
    let models: ModelInfo[] = [];
    let stopped = false;
    const stops: (() => void)[] = [];

    const unload = select<ModelUnloadTimeout>([
        { value: "never", label: texts.unloadNever }, { value: "immediately", label: texts.unloadImmediately },
        { value: "sec15", label: texts.unloadSec15 }, { value: "min2", label: texts.unloadMin2 },
        { value: "min5", label: texts.unloadMin5 }, { value: "min10", label: texts.unloadMin10 },
        { value: "min15", label: texts.unloadMin15 }, { value: "hour1", label: texts.unloadHour1 },
    ], currentSettings().model_unload_timeout ?? "never", async (value) => {
        await commands.setModelUnloadTimeout(value);
        patchSettings({ model_unload_timeout: value });
    });

    const others = h("details", { class: "unavailable-models" });
    const drawList = (): void =>
        drawModelLists(list, others, models, { selected: currentSettings().selected_model, onChanged: () => void refresh(), allowDelete: true });

    const drawDetector = async (): Promise<void> => {
        const ready = await commands.isLanguageDetectorDownloaded();
        const state = downloadState(DETECTOR_ID);
        clear(detector);
        detector.append(h("p", {}, ready ? texts.detectorReady : texts.detectorMissing));
        if (state && state.phase !== "failed") {
            detector.append(progressBar(state), button(texts.cancel, () => void run(commands.cancelDownload(DETECTOR_ID))));
        } else if (!ready) {
            detector.append(button(texts.modelDownload, () => void startDownload(DETECTOR_ID, () => commands.downloadLanguageDetector()).then(drawDetector), "primary"));
        }
    };

    const drawRetired = (items: RetiredModel[]): void => {
        clear(retired);
        retired.hidden = items.length === 0;
        if (items.length === 0) return;
        retired.append(h("h2", {}, texts.retiredTitle), h("p", { class: "muted" }, texts.retiredIntro));
        for (const r of items) {
            retired.appendChild(h("div", { class: "retired" },
                h("span", {}, r.name), h("span", { class: "muted" }, modelSizeText(r.size_mb)),
                r.replacement_repo ? h("span", { class: "muted" }, fmt(texts.retiredReplacement, { repo: r.replacement_repo })) : null,
                button(texts.delete, () => void run(commands.deleteRetiredModel(r.id)).then(refresh), "danger")));
        }
    };

    const drawStatus = async (): Promise<void> => {
        const [load, loading] = await Promise.all([run(commands.getModelLoadStatus()), run(commands.isModelLoading())]);
        clear(status);
        const name = load?.current_model ? (models.find((m) => m.id === load.current_model)?.name ?? load.current_model) : null;
        status.append(h("span", {}, loading ? texts.modelLoading : load?.is_loaded && name ? fmt(texts.modelLoaded, { name }) : texts.modelNotLoaded));
        if (load?.is_loaded) status.append(button(texts.modelUnload, () => void run(commands.unloadModelManually()).then(drawStatus), "small"));
    };

    const refresh = async (): Promise<void> => {
        const [available, current] = await Promise.all([run(commands.getAvailableModels()), run(commands.getCurrentModel())]);
        if (stopped) return;
        models = available ?? [];
        if (current !== undefined) patchSettings({ selected_model: current });
        drawList();
        drawRetired(await commands.getRetiredModels());
        void drawStatus();
    };

    main.append(
        h("section", { class: "card" },
            h("h2", {}, texts.modelsTitle),
            h("p", { class: "muted" }, texts.modelsIntro), status, field(texts.modelUnloadTimeout, unload), list,
            modelsFolder(() => refresh()), others),
        h("section", { class: "card" }, h("h2", {}, texts.detectorTitle), h("p", { class: "muted" }, texts.detectorIntro), detector),
        h("section", { class: "card" }, retired),
    );

    stops.push(onDownload((id, _s, finished) => {
        if (id === DETECTOR_ID) void drawDetector();
        else if (finished) void refresh();
        else drawList();
    }));
    for (const name of ["models-updated", "model-deleted", "model-state-changed"] as const) {
        void listenPlain(name, () => void refresh()).then((stop) => (stopped ? stop() : stops.push(stop)));
    }
    void refresh();
    void drawDetector();
    return () => { stopped = true; stops.forEach((s) => s()); };
}
