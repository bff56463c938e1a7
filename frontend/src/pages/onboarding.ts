// First start: a model, the microphone, the shortcut, one try, then `complete_onboarding`.
// Shortcuts and input injection start as soon as a model is chosen, so the later steps can
// record and paste. The level meter sits in the try step: "mic-level" only comes while a
// recording runs, so that is where the microphone is tested.

import { commands, events, type ModelInfo, type ShortcutActivation } from "../bindings";
import { levelMeter, modelCard } from "../components";
import { button, clear, field, h, select } from "../dom";
import { onDownload } from "../downloads";
import { fmt, languageName, locale, t } from "../i18n";
import { activeNotices, onNotices, renderNoticeList } from "../notices";
import { shortcutEditor, shortcutText } from "../shortcut_editor";
import { currentSettings, patchSettings, reloadSettings, run, setSetting, statusElement } from "../state";

type Step = "model" | "mic" | "shortcut" | "try" | "done";
const STEPS: Step[] = ["model", "mic", "shortcut", "try", "done"];

export const DICTATION_LANGUAGES = ["auto", "de", "en", "fr", "es", "it", "nl", "pl", "pt", "sv", "da", "cs", "tr", "ru", "uk", "ja", "zh", "ko", "ar", "hi"];

export function renderOnboarding(root: HTMLElement, onDone: () => void): void {
    let step: Step = "model";
    let cleanup: (() => void)[] = [];
    let started = false;

    const draw = (): void => {
        for (const c of cleanup) c();
        cleanup = [];
        clear(root);
        const texts = t();
        const labels: Record<Step, string> = { model: texts.obStepModel, mic: texts.obStepMic, shortcut: texts.obStepShortcut, try: texts.obStepTry, done: texts.obStepDone };
        const steps = h("ol", { class: "steps" });
        for (const s of STEPS) {
            const item = steps.appendChild(h("li", { class: s === step ? "current" : STEPS.indexOf(s) < STEPS.indexOf(step) ? "past" : "" }, labels[s]));
            if (s === step) item.setAttribute("aria-current", "step");
        }
        const notices = h("div", { class: "onboarding-notices" });
        const drawNotices = (): void => {
            clear(notices);
            if (activeNotices().length > 0) renderNoticeList(notices, activeNotices());
        };
        cleanup.push(onNotices(drawNotices));
        drawNotices();
        const body = h("section", { class: "onboarding-body", "aria-labelledby": "ob-title" });
        const shell = h("div", { class: "onboarding" }, h("header", { class: "onboarding-head" }, h("span", { class: "brand" }, texts.appName), steps), notices, body);
        root.append(shell, statusElement());
        const renderers: Record<Step, (b: HTMLElement) => void> = { model: modelStep, mic: micStep, shortcut: shortcutStep, try: tryStep, done: doneStep };
        renderers[step](body);
        body.querySelector<HTMLElement>("h1")?.focus();
    };

    const go = (next: Step): void => {
        step = next;
        draw();
    };

    const nav = (back: Step | null, next: () => void, nextLabel = t().continue, enabled = true): HTMLElement => {
        const forward = button(nextLabel, next, "primary");
        forward.disabled = !enabled;
        forward.dataset.role = "next";
        return h("div", { class: "onboarding-nav" }, back ? button(t().back, () => go(back)) : h("span"), forward);
    };

    const title = (text: string): HTMLElement => h("h1", { id: "ob-title", tabindex: "-1" }, text);

    // A new user sees first what is here already, then what downloads as a file; the catalogue's
    // hub models follow in their own order.
    function obtainableFirst(list: ModelInfo[]): ModelInfo[] {
        const rank = (m: ModelInfo): number =>
            m.is_downloaded || m.is_custom || m.source === "Local" ? 0 : typeof m.source === "object" && "Url" in m.source ? 1 : 2;
        return list.map((m, i) => ({ m, i })).sort((a, b) => rank(a.m) - rank(b.m) || a.i - b.i).map(({ m }) => m);
    }

    function modelStep(body: HTMLElement): void {
        const texts = t();
        const list = h("div", { class: "model-list" });
        const footer = h("div");
        const language = select(DICTATION_LANGUAGES.map((code) => ({ value: code, label: languageName(code) })), currentSettings().selected_language ?? "auto", async (code) => {
            if (!(await setSetting("selected_language", code, commands.changeSelectedLanguageSetting(code)))) return;
            if (code !== "auto") await setSetting("spoken_languages", [code], commands.changeSpokenLanguagesSetting([code]));
        });
        body.append(title(texts.obModelTitle), h("p", { class: "lead" }, texts.obModelIntro), field(texts.obLanguageLabel, language), list, footer);
        let models: ModelInfo[] = [];
        const refresh = async (): Promise<void> => {
            const [available, current] = await Promise.all([run(commands.getAvailableModels()), run(commands.getCurrentModel())]);
            models = available ?? [];
            if (current !== undefined) patchSettings({ selected_model: current });
            drawList();
        };
        const drawList = (): void => {
            clear(list);
            const selected = currentSettings().selected_model;
            for (const m of obtainableFirst(models)) list.appendChild(modelCard(m, { selected, onChanged: () => void refresh(), allowDelete: false }));
            const ready = models.some((m) => m.id === selected && m.is_downloaded);
            clear(footer);
            footer.append(ready ? h("span") : h("p", { class: "muted" }, texts.obModelNeeded), nav(null, () => void leaveModelStep(), texts.continue, ready));
        };
        cleanup.push(onDownload((_id, _state, finished) => (finished ? void refresh() : drawList())));
        void refresh();
    }

    async function leaveModelStep(): Promise<void> {
        if (!started) {
            started = true;
            await run(commands.initializeInputInjection());
            await run(commands.initializeShortcuts());
        }
        go("mic");
    }

    function micStep(body: HTMLElement): void {
        const texts = t();
        const devices = h("div");
        body.append(title(texts.obMicTitle), h("p", { class: "lead" }, texts.obMicIntro), devices,
            h("div", { class: "actions" }, button(texts.testStart, () => void commands.playTestSound("start"))),
            nav("model", () => go("shortcut")));
        void run(commands.getAvailableMicrophones()).then((mics) => {
            const options = [{ value: "Default", label: texts.micDefault }, ...(mics ?? []).map((m) => ({ value: m.name, label: m.name }))];
            const chosen = currentSettings().selected_microphone ?? "Default";
            devices.appendChild(field(texts.microphone, select(options, chosen, (name) => void setSetting("selected_microphone", name, commands.setSelectedMicrophone(name)))));
        });
    }

    function shortcutStep(body: HTMLElement): void {
        const texts = t();
        const binding = currentSettings().bindings?.["transcribe"];
        const activation = select<ShortcutActivation>([
            { value: "hold_or_toggle", label: texts.activationHoldOrToggle },
            { value: "push_to_talk", label: texts.activationPtt },
            { value: "toggle", label: texts.activationToggle },
        ], currentSettings().shortcut_activation ?? "hold_or_toggle", (a) => void setSetting("shortcut_activation", a, commands.changeShortcutActivationSetting(a)));
        body.append(title(texts.obShortcutTitle), h("p", { class: "lead" }, texts.obShortcutIntro),
            binding ? shortcutEditor(binding) : h("span"),
            field(texts.activation, activation),
            nav("mic", () => void reloadSettings().then(() => go("try"))));
    }

    function tryStep(body: HTMLElement): void {
        const texts = t();
        const keys = shortcutText(currentSettings().bindings?.["transcribe"]?.current_binding ?? "");
        const status = h("p", { class: "try-status", role: "status", "aria-live": "polite" });
        const area = h("textarea", { class: "try-area", rows: 4, placeholder: texts.obTryPlaceholder, "aria-label": texts.obTryTitle });
        const meter = levelMeter();
        cleanup.push(meter.stop);
        let succeeded = false;
        const next = nav("shortcut", () => go("done"), texts.continue, true);
        const skipOrNext = next.querySelector<HTMLButtonElement>("[data-role=next]")!;
        skipOrNext.textContent = texts.obTrySkip;
        body.append(title(texts.obTryTitle), h("p", { class: "lead" }, fmt(texts.obTryIntro, { shortcut: keys })), area,
            field(texts.level, meter.element, texts.obTryLevelHint), status, next);
        void events.recordingStateEvent.listen((e) => {
            const phase = e.payload.phase;
            status.dataset.phase = phase;
            status.textContent = phase === "started" ? texts.obTryListening : phase === "locked" ? texts.obTryLocked : phase === "stopped" ? texts.obTryTranscribing : texts.obTryCancelled;
        }).then((stop) => cleanup.push(stop));
        void events.transcriptionCompleteEvent.listen((e) => {
            const p = e.payload;
            status.dataset.phase = p.outcome;
            if (p.outcome === "typed") {
                succeeded = true;
                const seconds = (n: number): string => n.toLocaleString(locale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 });
                status.textContent = fmt(texts.obTryDone, { audio: seconds(p.audio_seconds), wait: seconds(p.wait_seconds) });
            } else {
                status.textContent = p.outcome === "empty" ? texts.obTryEmpty : p.outcome === "silent" ? texts.obTrySilent : texts.obTryFailed;
            }
            skipOrNext.textContent = succeeded ? texts.continue : texts.obTrySkip;
        }).then((stop) => cleanup.push(stop));
        area.focus();
    }

    function doneStep(body: HTMLElement): void {
        const texts = t();
        body.append(title(texts.obDoneTitle), h("p", { class: "lead" }, texts.obDoneIntro),
            nav("try", async () => {
                if ((await run(commands.completeOnboarding())) === undefined) return;
                for (const c of cleanup) c();
                cleanup = [];
                onDone();
            }, texts.obFinish));
    }

    draw();
}
