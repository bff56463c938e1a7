// First start: a model, how text is cleaned up, the microphone, the shortcut, one try, then
// `complete_onboarding`. Shortcuts and input injection start as soon as a model is chosen, so
// the later steps can record and paste. The try step tests the microphone with a real dictation:
// the microphone levels go to the overlay alone, which shows them while it records.

import { commands, events, type CleanupLevel, type ModelInfo, type SessionDiagnostics, type ShortcutActivation } from "../bindings";
import { drawModelLists } from "../components";
import { button, clear, field, h, select, uid } from "../dom";
import { onDownload } from "../downloads";
import { fmt, languageName, locale, t } from "../i18n";
import { providerKeyPanel } from "../keys";
import { LOCAL_PROVIDER_ID, localModelPanel } from "../local_model";
import { activeNotices, onNotices, renderNoticeList } from "../notices";
import { listenPlain, systemLanguages } from "../shell";
import { shortcutEditor, shortcutText } from "../shortcut_editor";
import { currentSettings, patchSettings, reloadSettings, run, setSetting, statusElement, storageStatus, updateKorvid } from "../state";
import { modelsFolder } from "./models";
import { bindingInstructionsCard, togglesOnly, waylandNotes } from "../desktop_session";

type Step = "model" | "cleanup" | "mic" | "shortcut" | "try" | "done";
const STEPS: Step[] = ["model", "cleanup", "mic", "shortcut", "try", "done"];

export const DICTATION_LANGUAGES = ["auto", "de", "en", "fr", "es", "it", "nl", "pl", "pt", "sv", "da", "cs", "tr", "ru", "uk", "ja", "zh", "ko", "ar", "hi"];

/** The first system language a dictation can be in, or none. */
export function systemDictationLanguage(system: string[]): string | undefined {
    for (const tag of system) {
        const primary = tag.split(/[-_.]/)[0]!.toLowerCase();
        if (primary !== "auto" && DICTATION_LANGUAGES.includes(primary)) return primary;
    }
    return undefined;
}

type CleanupChoice = "local" | "cloud" | "rules";

// The session does not change while Korvid runs: asked once for the page.
let diagnostics: Promise<SessionDiagnostics | undefined> | undefined;
function sessionDiagnostics(): Promise<SessionDiagnostics | undefined> {
    diagnostics ??= commands.getSessionDiagnostics().catch(() => undefined);
    return diagnostics;
}

function cleanupChoice(): CleanupChoice {
    const s = currentSettings();
    if (s.korvid?.cleanup_level === "none") return "rules";
    return s.post_process_provider_id === LOCAL_PROVIDER_ID ? "local" : "cloud";
}

export function renderOnboarding(root: HTMLElement, onDone: () => void): void {
    let step: Step = "model";
    let cleanup: (() => void)[] = [];
    let started = false;
    // Listens while the page lives: a function pushed here runs when the step is left.
    const keep = (stop: Promise<() => void>): void => {
        void stop.then((s) => cleanup.push(s));
    };

    const draw = (): void => {
        for (const c of cleanup) c();
        cleanup = [];
        clear(root);
        const texts = t();
        const labels: Record<Step, string> = { model: texts.obStepModel, cleanup: texts.obStepCleanup, mic: texts.obStepMic, shortcut: texts.obStepShortcut, try: texts.obStepTry, done: texts.obStepDone };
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
        // Settings that could not be read started over: the user is told, and where the old file is.
        const { settings_kept_as: keptAs, settings_not_used: notUsed } = storageStatus();
        const box = (title: string, text: string, detail: string): HTMLElement => h("div", { class: "notice warning settings-reset", role: "status" },
            h("div", { class: "notice-body" }, h("strong", {}, title), h("p", {}, text), h("code", {}, detail)));
        // A settings file Korvid refuses (a link it does not follow) is said with its reason.
        const reset = keptAs ? box(texts.obSettingsResetTitle, texts.obSettingsResetText, keptAs)
            : notUsed ? box(texts.obSettingsNotUsedTitle, texts.obSettingsNotUsedText, notUsed) : null;
        const shell = h("div", { class: "onboarding" }, h("header", { class: "onboarding-head" }, h("span", { class: "brand" }, texts.appName), steps), reset, notices, body);
        root.append(shell, statusElement());
        const renderers: Record<Step, (b: HTMLElement) => void> = { model: modelStep, cleanup: cleanupStep, mic: micStep, shortcut: shortcutStep, try: tryStep, done: doneStep };
        renderers[step](body);
        body.querySelector<HTMLElement>("h1")?.focus();
    };

    const go = (next: Step): void => {
        step = next;
        draw();
        // A new step starts at its top, with the steps list in view, not where the last one was left.
        window.scrollTo(0, 0);
    };

    const nav = (back: Step | null, next: () => void, nextLabel = t().continue, enabled = true): HTMLElement => {
        const forward = button(nextLabel, next, "primary");
        forward.disabled = !enabled;
        forward.dataset.role = "next";
        return h("div", { class: "onboarding-nav" }, back ? button(t().back, () => go(back)) : h("span"), forward);
    };

    const title = (text: string): HTMLElement => h("h1", { id: "ob-title", tabindex: "-1" }, text);

    function modelStep(body: HTMLElement): void {
        const texts = t();
        const list = h("div", { class: "model-list" });
        const others = h("details", { class: "unavailable-models" });
        const footer = h("div");
        const language = select(DICTATION_LANGUAGES.map((code) => ({ value: code, label: languageName(code) })), currentSettings().selected_language ?? "auto", (code) => void chooseLanguage(code));
        let models: ModelInfo[] = [];
        const refresh = async (): Promise<void> => {
            const [available, current] = await Promise.all([run(commands.getAvailableModels()), run(commands.getCurrentModel())]);
            models = available ?? [];
            if (current !== undefined) patchSettings({ selected_model: current });
            drawList();
        };
        body.append(title(texts.obModelTitle), h("p", { class: "lead" }, texts.obModelIntro), field(texts.obLanguageLabel, language), list,
            h("div", { class: "card-like" }, h("h2", {}, texts.obModelFolderTitle), modelsFolder(refresh)), others, footer);
        const drawList = (): void => {
            const selected = currentSettings().selected_model;
            drawModelLists(list, others, models, { selected, onChanged: () => void refresh(), allowDelete: false });
            const ready = models.some((m) => m.id === selected && m.is_downloaded);
            clear(footer);
            footer.append(ready ? h("span") : h("p", { class: "muted" }, texts.obModelNeeded), nav(null, () => void leaveModelStep(), texts.continue, ready));
        };
        cleanup.push(onDownload((_id, _state, finished) => (finished ? void refresh() : drawList())));
        // A file put into the models folder while the page is open comes as a registry change.
        for (const name of ["models-updated", "model-state-changed", "model-deleted"] as const) keep(listenPlain(name, () => void refresh()));
        void refresh();
    }

    async function chooseLanguage(code: string): Promise<void> {
        if (!(await setSetting("selected_language", code))) return;
        if (code !== "auto") await setSetting("spoken_languages", [code]);
    }

    function cleanupStep(body: HTMLElement): void {
        const texts = t();
        const choice = cleanupChoice();
        const name = uid("cleanup");
        const detail = h("div", { class: "cleanup-detail" });
        const option = (value: CleanupChoice, label: string, hint: string): HTMLElement => {
            const input = h("input", { type: "radio", name, value, checked: value === choice });
            input.addEventListener("change", () => void choose(value));
            return h("label", { class: `choice${value === choice ? " chosen" : ""}`, "data-choice": value }, input,
                h("span", { class: "choice-text" }, h("strong", {}, label), h("span", { class: "hint" }, hint)));
        };
        const choose = async (value: CleanupChoice): Promise<void> => {
            const s = currentSettings();
            const level: CleanupLevel = value === "rules" ? "none" : s.korvid?.cleanup_level === "none" ? "light" : (s.korvid?.cleanup_level ?? "light");
            if (s.korvid && s.korvid.cleanup_level !== level) await updateKorvid({ cleanup_level: level });
            const providers = s.post_process_providers ?? [];
            const cloud = providers.find((p) => p.id === s.post_process_provider_id && p.id !== LOCAL_PROVIDER_ID) ?? providers.find((p) => p.id !== LOCAL_PROVIDER_ID);
            const provider = value === "local" ? LOCAL_PROVIDER_ID : value === "cloud" ? cloud?.id : undefined;
            if (provider && provider !== s.post_process_provider_id) await setSetting("post_process_provider_id", provider);
            draw();
        };
        body.append(title(texts.obCleanupTitle), h("p", { class: "lead" }, texts.obCleanupIntro),
            h("div", { class: "choices", role: "radiogroup", "aria-label": texts.obCleanupTitle },
                option("local", texts.obCleanupLocal, texts.obCleanupLocalHint),
                option("cloud", texts.obCleanupCloud, texts.obCleanupCloudHint),
                option("rules", texts.obCleanupRules, texts.obCleanupRulesHint)),
            detail, nav("model", () => go("mic")));
        if (choice === "local") {
            const stops: (() => void)[] = [];
            cleanup.push(() => stops.forEach((s) => s()));
            detail.append(localModelPanel(stops), h("p", { class: "hint" }, texts.obCleanupNotReady));
        } else if (choice === "cloud") {
            const s = currentSettings();
            const providers = (s.post_process_providers ?? []).filter((p) => p.id !== LOCAL_PROVIDER_ID);
            const providerId = s.post_process_provider_id ?? "";
            detail.append(h("div", { class: "card-like" },
                field(texts.provider, select(providers.map((p) => ({ value: p.id, label: p.label })), providerId, async (id) => {
                    if (await setSetting("post_process_provider_id", id)) draw();
                })),
                providerKeyPanel(s.post_process_api_keys?.[providerId], providerId, () => draw()),
                h("p", { class: "hint" }, texts.obCleanupNotReady)));
        }
    }

    async function leaveModelStep(): Promise<void> {
        if (!started) {
            started = true;
            await run(commands.initializeInputInjection());
            await run(commands.initializeShortcuts());
        }
        go("cleanup");
    }

    function micStep(body: HTMLElement): void {
        const texts = t();
        const devices = h("div");
        body.append(title(texts.obMicTitle), h("p", { class: "lead" }, texts.obMicIntro), devices,
            h("div", { class: "actions" }, button(texts.testStart, () => void commands.playTestSound("start"))),
            nav("cleanup", () => go("shortcut")));
        void run(commands.getAvailableMicrophones()).then((mics) => {
            const options = [{ value: "Default", label: texts.micDefault }, ...(mics ?? []).map((m) => ({ value: m.name, label: m.name }))];
            const chosen = currentSettings().selected_microphone ?? "Default";
            devices.appendChild(field(texts.microphone, select(options, chosen, (name) => void setSetting("selected_microphone", name))));
        });
    }

    function shortcutStep(body: HTMLElement): void {
        const texts = t();
        const binding = currentSettings().bindings?.["transcribe"];
        const activation = select<ShortcutActivation>([
            { value: "hold_or_toggle", label: texts.activationHoldOrToggle },
            { value: "push_to_talk", label: texts.activationPtt },
            { value: "toggle", label: texts.activationToggle },
        ], currentSettings().shortcut_activation ?? "hold_or_toggle", (a) => void setSetting("shortcut_activation", a));
        // On Wayland the desktop decides what Korvid may do: what it allows, and how its key is bound.
        const desktop = h("div", { class: "ob-desktop" });
        const lead = h("p", { class: "lead" }, texts.obShortcutIntro);
        const activationField = field(texts.activation, activation);
        body.append(title(texts.obShortcutTitle), lead,
            binding ? shortcutEditor(binding) : h("span"),
            activationField,
            desktop,
            nav("mic", () => void reloadSettings().then(() => go("try"))));
        void sessionDiagnostics().then((d) => {
            // A desktop's custom shortcut runs a command on each press: there is nothing to hold.
            if (togglesOnly(d)) {
                lead.textContent = texts.obShortcutIntroToggle;
                activationField.remove();
            }
            const notes = d ? waylandNotes(d) : null;
            if (!notes) return;
            desktop.append(h("h2", {}, texts.obWaylandTitle), notes, bindingInstructionsCard(texts.bindOnDesktop));
        });
    }

    function tryStep(body: HTMLElement): void {
        const texts = t();
        const keys = shortcutText(currentSettings().bindings?.["transcribe"]?.current_binding ?? "");
        const status = h("p", { class: "try-status", role: "status", "aria-live": "polite" });
        const area = h("textarea", { class: "try-area", rows: 4, placeholder: texts.obTryPlaceholder, "aria-label": texts.obTryTitle });
        let succeeded = false;
        const next = nav("shortcut", () => go("done"), texts.continue, true);
        const skipOrNext = next.querySelector<HTMLButtonElement>("[data-role=next]")!;
        skipOrNext.textContent = texts.obTrySkip;
        const permission = h("p", { class: "hint try-permission" });
        const lead = h("p", { class: "lead" }, fmt(texts.obTryIntro, { shortcut: keys }));
        body.append(title(texts.obTryTitle), lead, permission, area, status, next);
        // Where the RemoteDesktop portal types, the desktop asks once, at the first text typed.
        // A button that asks for the permission ahead of the first dictation belongs here.
        void sessionDiagnostics().then((d) => {
            if (togglesOnly(d)) lead.textContent = fmt(texts.obTryIntroToggle, { shortcut: keys });
            if (d?.roads.typing === "remote_desktop_portal") permission.textContent = texts.obTryPermission;
        });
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

    // The language list starts at the language of the system while the stored one is still the
    // default; a language the user chose stays.
    const spoken = systemDictationLanguage(systemLanguages());
    if (spoken && spoken !== currentSettings().selected_language) {
        void run(commands.getDefaultSettings()).then(async (defaults) => {
            if (!defaults || currentSettings().selected_language !== defaults.selected_language || step !== "model") return;
            await chooseLanguage(spoken);
            draw();
        });
    }
    draw();
}
