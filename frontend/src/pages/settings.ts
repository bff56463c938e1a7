// Settings, one group at a time. Every control sends the one command that stores its field; a
// refused change is reported and the stored value read back.

import {
    commands, type AppCategory, type AppRule, type AppSettings, type AutoSubmitKey, type ChineseScript, type CleanupLevel, type ClipboardHandling,
    type KeyboardImplementation, type KorvidSettings, type LanguageDetectionMode, type LanguageStatus, type LogLevel, type MicEnvironment,
    type OverlayPosition, type OverlayStyle, type PasteMethod, type PostProcessApiFormat, type RecordingRetentionPeriod, type ShortcutActivation,
    type Snippet, type SoundTheme, type Theme, type ToneStyle, type TranscribeAcceleratorSetting,
} from "../bindings";
import { button, clear, field, h, select, toggle, uid } from "../dom";
import { APP_LANGUAGES, fmt, languageName, t, type Catalogue } from "../i18n";
import { MIC_PRESETS, presetValues } from "../presets";
import { resetNote, shortcutEditor } from "../shortcut_editor";
import { currentSettings, onSettingRefused, reloadSettings, report, run, setSetting, updateKorvid } from "../state";
import { keyPanel, providerKeyPanel } from "../keys";
import { renderModels } from "./models";
import { DICTATION_LANGUAGES } from "./onboarding";
import { LOCAL_PROVIDER_ID, localModelPanel } from "../local_model";
import { updateChecksSwitch } from "../update_checks";
import { bindingInstructionsCard, sessionPanel } from "../desktop_session";

// The groups' names are the ones the system's own texts point to ("Einstellungen → API",
// "Einstellungen > Modelle").
type Group = "shortcuts" | "audio" | "language" | "models" | "paste" | "post" | "profile" | "appearance" | "system";
const GROUPS: Group[] = ["shortcuts", "audio", "language", "models", "paste", "post", "profile", "appearance", "system"];
let group: Group = "shortcuts";

function numberInput(value: number | undefined, min: number, max: number, onCommit: (v: number) => void, step = 1): HTMLInputElement {
    const input = h("input", { type: "number", min, max, step, value: value ?? "", inputmode: "numeric" });
    input.addEventListener("change", () => {
        const v = Number(input.value);
        if (input.value === "" || !Number.isFinite(v) || v < min || v > max) {
            input.setAttribute("aria-invalid", "true");
            return;
        }
        input.removeAttribute("aria-invalid");
        onCommit(v);
    });
    return input;
}

function textInput(value: string | null | undefined, onCommit: (v: string) => void, type = "text"): HTMLInputElement {
    const input = h("input", { type, value: value ?? "", spellcheck: "false", autocomplete: "off" });
    input.addEventListener("change", () => onCommit(input.value));
    return input;
}

function range(label: string, value: number, min: number, max: number, step: number, onCommit: (v: number) => void, hint?: string, show: (v: number) => string = String): HTMLElement {
    const input = h("input", { type: "range", min, max, step, value });
    const out = h("output", {}, show(value));
    input.addEventListener("input", () => (out.textContent = show(Number(input.value))));
    input.addEventListener("change", () => onCommit(Number(input.value)));
    const row = field(label, input, hint);
    row.classList.add("range");
    row.insertBefore(out, input.nextSibling);
    return row;
}

function section(title: string, ...children: (Node | null)[]): HTMLElement {
    const id = uid("s");
    const el = h("section", { class: "card", "aria-labelledby": id }, h("h2", { id }, title));
    for (const c of children) if (c) el.appendChild(c);
    return el;
}

// What a group's drawing needs from the page: its texts, the page drawn again, and the place for
// the clean-ups of what the group starts (they run when the page is drawn again or closed).
interface SettingsView {
    texts: Catalogue;
    redraw: () => void;
    stops: (() => void)[];
}

function shortcuts(s: AppSettings, { texts, redraw: draw }: SettingsView): HTMLElement[] {
    const bindings = Object.values(s.bindings ?? {});
    const note = h("p", { class: "hint", role: "status" });
    const impl = select<KeyboardImplementation>([
        { value: "shell", label: texts.keyboardImplShell }, { value: "vesko_keys", label: texts.keyboardImplKeys }, { value: "none", label: texts.keyboardImplNone },
    ], s.keyboard_implementation, async (v) => {
        const r = await run(commands.changeKeyboardImplementationSetting(v));
        await reloadSettings();
        if (r && r.reset_bindings.length > 0) report(resetNote(r.reset_bindings), false);
        draw();
    });
    // How to bind the key where the desktop, not Korvid, catches it.
    const desktopBinding = bindingInstructionsCard(texts.bindOnDesktop);
    return [
        section(texts.setShortcuts, ...bindings.map((b) => shortcutEditor(b)), note),
        desktopBinding,
        section(texts.activation,
            field(texts.activation, select<ShortcutActivation>([
                { value: "hold_or_toggle", label: texts.activationHoldOrToggle }, { value: "push_to_talk", label: texts.activationPtt }, { value: "toggle", label: texts.activationToggle },
            ], s.shortcut_activation, (v) => void setSetting("shortcut_activation", v))),
            field(texts.holdThreshold, numberInput(s.hold_threshold_ms, 0, 5000, (v) => void setSetting("hold_threshold_ms", v))),
            field(texts.keyboardImpl, impl)),
    ];
}

function models(_settings: AppSettings, { stops }: SettingsView): HTMLElement[] {
    const box = h("div", { class: "settings-models" });
    stops.push(renderModels(box));
    return [box];
}

function audio(s: AppSettings, view: SettingsView): HTMLElement[] {
    const { texts } = view;
    const mic = h("div");
    const channel = h("div");
    const output = h("div");
    const drawChannels = async (device: string): Promise<void> => {
        clear(channel);
        const count = device === "Default" ? undefined : await run(commands.getMicrophoneChannels(device));
        if (!count || count < 2) return;
        const options = [{ value: "all", label: texts.channelAll }];
        for (let i = 0; i < count; i += 1) options.push({ value: String(i), label: fmt(texts.channelN, { n: i + 1 }) });
        const current = currentSettings().selected_channel;
        channel.appendChild(field(texts.channel, select(options, current === null || current === undefined ? "all" : String(current), (v) => {
            const value = v === "all" ? null : Number(v);
            void setSetting("selected_channel", value);
        })));
    };
    void run(commands.getAvailableMicrophones()).then((mics) => {
        const options = [{ value: "Default", label: texts.micDefault }, ...(mics ?? []).map((m) => ({ value: m.name, label: m.name }))];
        const chosen = s.selected_microphone ?? "Default";
        mic.appendChild(field(texts.microphone, select(options, chosen, (name) => {
            void setSetting("selected_microphone", name).then(() => drawChannels(name));
        })));
        void drawChannels(chosen);
    });
    void run(commands.getAvailableOutputDevices()).then((devices) => {
        const options = [{ value: "Default", label: texts.micDefault }, ...(devices ?? []).map((d) => ({ value: d.name, label: d.name }))];
        output.appendChild(field(texts.outputDevice, select(options, s.selected_output_device ?? "Default", (name) =>
            void setSetting("selected_output_device", name))));
    });
    const themes: SoundTheme[] = ["marimba", "pop", "perle", "samt", "kristall", "holz", "hauch", "tipp", "custom"];
    return [
        section(texts.microphone, mic, channel,
            toggle(texts.alwaysOnMic, s.always_on_microphone ?? false, (v) => void setSetting("always_on_microphone", v), texts.alwaysOnMicHint),
            toggle(texts.muteWhileRecording, s.mute_while_recording ?? false, (v) => void setSetting("mute_while_recording", v))),
        environment(s, view),
        section(texts.sounds, output,
            toggle(texts.feedback, s.audio_feedback ?? false, (v) => void setSetting("audio_feedback", v)),
            range(texts.feedbackVolume, s.audio_feedback_volume ?? 1, 0, 1, 0.05, (v) => void setSetting("audio_feedback_volume", v), undefined, (v) => `${Math.round(v * 100)} %`),
            field(texts.soundTheme, select(themes.map((v) => ({ value: v, label: v.charAt(0).toUpperCase() + v.slice(1) })), s.sound_theme, (v) =>
                void setSetting("sound_theme", v))),
            h("div", { class: "actions" }, button(texts.testStart, () => void commands.playTestSound("start")), button(texts.testStop, () => void commands.playTestSound("stop")))),
    ];
}

function environment(s: AppSettings, { texts }: SettingsView): HTMLElement {
    const k = s.korvid;
    if (!k) return h("div");
    const sliders = h("div");
    const envLabels: Record<MicEnvironment, string> = { home: texts.envHome, normal: texts.envNormal, office: texts.envOffice, school: texts.envSchool, cafe: texts.envCafe, custom: texts.envCustom };
    const envSelect = select((Object.keys(envLabels) as MicEnvironment[]).map((v) => ({ value: v, label: envLabels[v] })), k.mic_environment, async (env) => {
        const values = presetValues(env);
        await updateKorvid({ mic_environment: env, ...(values ?? {}) });
        drawSliders();
    });
    envSelect.dataset.setting = "mic_environment";
    const drawSliders = (): void => {
        clear(sliders);
        const cur = currentSettings().korvid!;
        const tune = (key: keyof typeof MIC_PRESETS.home) => (v: number) => {
            envSelect.value = "custom";
            void updateKorvid({ [key]: v, mic_environment: "custom" } as Partial<KorvidSettings>);
        };
        sliders.append(
            range(texts.sensitivity, cur.mic_sensitivity, 0, 100, 1, tune("mic_sensitivity"), texts.sensitivityHint),
            range(texts.noiseFilter, cur.noise_filter_strength, 0, 100, 1, tune("noise_filter_strength"), texts.noiseFilterHint),
            range(texts.voiceFocus, cur.voice_focus, 0, 100, 1, tune("voice_focus"), texts.voiceFocusHint),
        );
    };
    drawSliders();
    return section(texts.envTitle, field(texts.envTitle, envSelect), sliders);
}

function language(s: AppSettings, { texts }: SettingsView): HTMLElement[] {
    const status = h("p", { class: "hint", role: "status" });
    const drawStatus = async (): Promise<void> => {
        const model = currentSettings().selected_model;
        if (!model) return;
        const st: LanguageStatus = await commands.getLanguageStatus(model);
        const text = st.kind === "selected" ? fmt(texts.langStatusSelected, { lang: languageName(st.language) })
            : st.kind === "auto" ? texts.langStatusAuto
            : st.kind === "detector_missing" ? fmt(texts.langStatusDetectorMissing, { lang: languageName(st.fallback) })
            : fmt(texts.langStatusUnavailable, { lang: languageName(st.language) });
        status.textContent = fmt(texts.languageStatus, { status: text });
    };
    const spoken = h("fieldset", { class: "checks" }, h("legend", {}, texts.spokenLanguages));
    const chosen = new Set(s.spoken_languages ?? []);
    for (const code of DICTATION_LANGUAGES.filter((c) => c !== "auto")) {
        const box = h("input", { type: "checkbox", checked: chosen.has(code), value: code });
        box.addEventListener("change", () => {
            if (box.checked) chosen.add(code); else chosen.delete(code);
            const list = DICTATION_LANGUAGES.filter((c) => chosen.has(c));
            void setSetting("spoken_languages", list).then(drawStatus);
        });
        spoken.appendChild(h("label", { class: "check" }, box, languageName(code)));
    }
    spoken.appendChild(h("p", { class: "hint" }, texts.spokenLanguagesHint));
    void drawStatus();
    return [
        section(texts.appLanguage, field(texts.appLanguage, select([{ value: "", label: texts.appLanguageSystem }, ...APP_LANGUAGES.map((l) => ({ value: l.code, label: l.name }))],
            s.app_language ?? "", async (v) => {
                if (await setSetting("app_language", v)) await reloadSettings();
            }))),
        section(texts.spokenLanguage,
            field(texts.spokenLanguage, select(DICTATION_LANGUAGES.map((c) => ({ value: c, label: languageName(c) })), s.selected_language ?? "auto", (v) =>
                void setSetting("selected_language", v).then(drawStatus))),
            status, spoken,
            toggle(texts.translate, s.translate_to_english ?? false, (v) => void setSetting("translate_to_english", v)),
            field(texts.detection, select<LanguageDetectionMode>([{ value: "when_needed", label: texts.detectionWhenNeeded }, { value: "always", label: texts.detectionAlways }],
                s.language_detection, (v) => void setSetting("language_detection", v).then(drawStatus))),
            field(texts.chineseScript, select<ChineseScript>([
                { value: "as_transcribed", label: texts.scriptAsIs }, { value: "simplified", label: texts.scriptSimplified },
                { value: "traditional_tw", label: texts.scriptTw }, { value: "traditional_hk", label: texts.scriptHk },
            ], s.chinese_script, (v) => void setSetting("chinese_script", v)))),
    ];
}

function paste(s: AppSettings, { texts }: SettingsView): HTMLElement[] {
    const tools = h("div");
    const script = field(texts.scriptPath, textInput(s.external_script_path, (v) => {
        const value = v.trim() === "" ? null : v.trim();
        void setSetting("external_script_path", value);
    }));
    script.hidden = s.paste_method !== "external_script";
    const available = commands.getAvailableTypingTools();
    void available.then((list) => {
        const options = ["auto", ...list.filter((x) => x !== "auto")].map((v) => ({ value: v, label: v }));
        tools.appendChild(field(texts.typingTool, select(options, s.typing_tool ?? "auto", (v) => void setSetting("typing_tool", v))));
    });
    const k = s.korvid;
    return [
        section(texts.pasteMethod,
            field(texts.pasteMethod, select<PasteMethod>([
                { value: "ctrl_v", label: texts.pasteCtrlV }, { value: "direct", label: texts.pasteDirect }, { value: "shift_insert", label: texts.pasteShiftInsert },
                { value: "ctrl_shift_v", label: texts.pasteCtrlShiftV }, { value: "external_script", label: texts.pasteScript }, { value: "none", label: texts.pasteNone },
            ], s.paste_method, (v) => {
                script.hidden = v !== "external_script";
                void setSetting("paste_method", v);
            })),
            script, tools,
            field(texts.clipboard, select<ClipboardHandling>([{ value: "dont_modify", label: texts.clipboardKeep }, { value: "copy_to_clipboard", label: texts.clipboardCopy }],
                s.clipboard_handling, (v) => void setSetting("clipboard_handling", v))),
            toggle(texts.trailingSpace, s.append_trailing_space ?? false, (v) => void setSetting("append_trailing_space", v)),
            toggle(texts.autoSubmit, s.auto_submit ?? false, (v) => void setSetting("auto_submit", v)),
            field(texts.autoSubmitKey, select<AutoSubmitKey>([{ value: "enter", label: "Enter" }, { value: "ctrl_enter", label: "Ctrl+Enter" }, { value: "cmd_enter", label: "Super+Enter" }],
                s.auto_submit_key, (v) => void setSetting("auto_submit_key", v))),
            field(texts.pasteDelay, numberInput(s.paste_delay_ms, 0, 10000, (v) => void setSetting("paste_delay_ms", v))),
            field(texts.pasteDelayAfter, numberInput(s.paste_delay_after_ms, 0, 10000, (v) => void setSetting("paste_delay_after_ms", v)))),
        k ? section(texts.startField,
            toggle(texts.startField, k.paste_into_start_field, (v) => void updateKorvid({ paste_into_start_field: v })),
            toggle(texts.returnAfter, k.return_after_paste, (v) => void updateKorvid({ return_after_paste: v }))) : h("div"),
    ];
}

function post(s: AppSettings, { texts, redraw: draw, stops }: SettingsView): HTMLElement[] {
    const providers = s.post_process_providers ?? [];
    const providerId = s.post_process_provider_id ?? providers[0]?.id ?? "";
    const provider = providers.find((p) => p.id === providerId);
    const models = h("datalist", { id: uid("models") });
    const modelInput = textInput(s.post_process_models?.[providerId] ?? "", (v) => void run(commands.changePostProcessModelSetting(providerId, v.trim())).then(reloadSettings));
    modelInput.setAttribute("list", models.id);
    const keyRow = providerKeyPanel(s.post_process_api_keys?.[providerId], providerId, () => draw());
    const providerBox = provider ? section(provider.label,
        field(texts.baseUrl, (() => {
            const input = textInput(provider.base_url, (v) => void run(commands.changePostProcessBaseUrlSetting(providerId, v.trim())).then(reloadSettings));
            input.disabled = provider.allow_base_url_edit !== true;
            return input;
        })()),
        provider.allow_base_url_edit ? field(texts.apiFormat, select<PostProcessApiFormat>([{ value: "openai", label: "OpenAI" }, { value: "anthropic", label: "Anthropic" }],
            provider.api_format ?? "openai", (v) => void run(commands.changePostProcessApiFormatSetting(providerId, v)).then(reloadSettings))) : null,
        keyRow,
        field(texts.model, modelInput), models,
        button(texts.fetchModels, async () => {
            const list = await run(commands.fetchPostProcessModels(providerId));
            clear(models);
            for (const m of list ?? []) models.appendChild(h("option", { value: m }));
            if (list && list.length > 0) modelInput.focus();
        }, "small")) : null;

    const prompts = h("div", { class: "prompts" });
    for (const p of s.post_process_prompts ?? []) {
        const name = textInput(p.name, () => undefined);
        const text = h("textarea", { rows: 4, value: p.prompt });
        text.value = p.prompt;
        const inUse = s.post_process_selected_prompt_id === p.id;
        prompts.appendChild(h("div", { class: "prompt", "data-prompt": p.id }, field(texts.promptName, name), field(texts.promptText, text),
            h("div", { class: "actions" },
                button(texts.save, () => void run(commands.updatePostProcessPrompt(p.id, name.value, text.value)).then(reloadSettings)),
                inUse ? h("span", { class: "badge ok" }, texts.promptInUse) : button(texts.promptUse, () => void run(commands.setPostProcessSelectedPrompt(p.id)).then(reloadSettings).then(draw)),
                button(texts.delete, () => void run(commands.deletePostProcessPrompt(p.id)).then(reloadSettings).then(draw), "danger"))));
    }
    const newName = textInput("", () => undefined);
    const newText = h("textarea", { rows: 3 });
    prompts.appendChild(h("div", { class: "prompt new" }, h("h3", {}, texts.promptNew), field(texts.promptName, newName), field(texts.promptText, newText),
        button(texts.add, async () => {
            if (!newName.value.trim() || !newText.value.trim()) return;
            if (await run(commands.addPostProcessPrompt(newName.value.trim(), newText.value))) {
                await reloadSettings();
                draw();
            }
        })));
    return [
        section(texts.setPost,
            toggle(texts.postEnabled, s.post_process_enabled ?? false, (v) => void setSetting("post_process_enabled", v)),
            field(texts.provider, select(providers.map((p) => ({ value: p.id, label: p.label })), providerId, async (id) => {
                if (await setSetting("post_process_provider_id", id)) draw();
            }))),
        providerId === LOCAL_PROVIDER_ID ? localModelPanel(stops) : providerBox ?? h("div"),
        section(texts.prompts, prompts),
    ];
}

// Every change starts from the stored list, not the one drawn: two edits in a row both stay.
function snippetsEditor(texts: Catalogue): HTMLElement {
    const snippets = h("div", { class: "pairs" });
    const storedSnippets = (): Snippet[] => currentSettings().korvid!.snippets;
    const drawSnippets = (): void => {
        clear(snippets);
        storedSnippets().forEach((sn, i) => {
            const trigger = textInput(sn.trigger, (v) => void updateKorvid({ snippets: storedSnippets().map((x, j) => (j === i ? { ...x, trigger: v } : x)) }));
            // A text block may hold several lines (a letter's closing, an address).
            const expansion = h("textarea", { rows: 2, value: sn.expansion, spellcheck: "false" });
            expansion.addEventListener("change", () => void updateKorvid({ snippets: storedSnippets().map((x, j) => (j === i ? { ...x, expansion: expansion.value } : x)) }));
            snippets.appendChild(h("div", { class: "pair" }, field(texts.snippetTrigger, trigger), field(texts.snippetExpansion, expansion),
                button(texts.delete, () => void updateKorvid({ snippets: storedSnippets().filter((_, j) => j !== i) }).then(drawSnippets), "danger small")));
        });
        const trigger = textInput("", () => undefined);
        const expansion = h("textarea", { rows: 2, spellcheck: "false" });
        snippets.appendChild(h("div", { class: "pair" }, field(texts.snippetTrigger, trigger), field(texts.snippetExpansion, expansion),
            button(texts.add, () => {
                if (!trigger.value.trim()) return;
                void updateKorvid({ snippets: [...storedSnippets(), { trigger: trigger.value.trim(), expansion: expansion.value }] }).then(drawSnippets);
            }, "small")));
    };
    drawSnippets();
    return snippets;
}

// Like the text blocks: each change starts from the stored rules.
function appRulesEditor(texts: Catalogue, categoryLabels: Record<AppCategory, string>): HTMLElement {
    const rules = h("div", { class: "pairs" });
    const categories = (Object.keys(categoryLabels) as AppCategory[]).map((c) => ({ value: c, label: categoryLabels[c] }));
    const storedRules = (): AppRule[] => currentSettings().korvid!.app_rules;
    const drawRules = (): void => {
        clear(rules);
        storedRules().forEach((r, i) => {
            rules.appendChild(h("div", { class: "pair" },
                field(texts.rulePattern, textInput(r.pattern, (v) => void updateKorvid({ app_rules: storedRules().map((x, j) => (j === i ? { ...x, pattern: v } : x)) }))),
                field(texts.ruleCategory, select(categories, r.category, (v) => void updateKorvid({ app_rules: storedRules().map((x, j) => (j === i ? { ...x, category: v } : x)) }))),
                button(texts.delete, () => void updateKorvid({ app_rules: storedRules().filter((_, j) => j !== i) }).then(drawRules), "danger small")));
        });
        const pattern = textInput("", () => undefined);
        let category: AppCategory = "work";
        rules.appendChild(h("div", { class: "pair" }, field(texts.rulePattern, pattern), field(texts.ruleCategory, select(categories, category, (v) => (category = v))),
            button(texts.add, () => {
                if (!pattern.value.trim()) return;
                void updateKorvid({ app_rules: [...storedRules(), { pattern: pattern.value.trim(), category }] }).then(drawRules);
            }, "small")));
    };
    drawRules();
    return rules;
}

function profile(s: AppSettings, { texts, redraw: draw }: SettingsView): HTMLElement[] {
    const k = s.korvid;
    if (!k) return [];
    const categoryLabels: Record<AppCategory, string> = {
        terminal: texts.catTerminal, code: texts.catCode, ai: texts.catAi, email: texts.catEmail, work: texts.catWork, personal: texts.catPersonal, document: texts.catDocument, other: texts.catOther,
    };
    const tones: { value: ToneStyle; label: string }[] = [
        { value: "formal", label: texts.toneFormal }, { value: "casual", label: texts.toneCasual }, { value: "very_casual", label: texts.toneVeryCasual }, { value: "excited", label: texts.toneExcited },
    ];
    const styles = (["personal", "work", "email", "other"] as const).map((cat) =>
        field(categoryLabels[cat], select(tones, k.styles[cat], (v) => void updateKorvid({ styles: { ...currentSettings().korvid!.styles, [cat]: v } }))));
    const dictionary = h("textarea", { rows: 6, spellcheck: "false" });
    dictionary.value = k.dictionary;
    dictionary.addEventListener("change", () => void updateKorvid({ dictionary: dictionary.value }));
    const words = h("textarea", { rows: 4, spellcheck: "false" });
    words.value = (s.custom_words ?? []).join("\n");
    words.addEventListener("change", () => {
        const list = words.value.split("\n").map((w) => w.trim()).filter(Boolean);
        void setSetting("custom_words", list);
    });

    const snippets = snippetsEditor(texts);
    const rules = appRulesEditor(texts, categoryLabels);

    return [
        section(texts.setProfile,
            toggle(texts.profileEnabled, k.enabled, (v) => void updateKorvid({ enabled: v })),
            field(texts.cleanupLevel, select<CleanupLevel>([{ value: "none", label: texts.cleanupNone }, { value: "light", label: texts.cleanupLight }, { value: "medium", label: texts.cleanupMedium }],
                k.cleanup_level, (v) => void updateKorvid({ cleanup_level: v }))),
            field(texts.userName, textInput(k.user_name, (v) => void updateKorvid({ user_name: v }))),
            field(texts.minWords, numberInput(k.min_words_for_llm, 0, 1000, (v) => void updateKorvid({ min_words_for_llm: v }))),
            toggle(texts.commandMode, k.command_mode_enabled, (v) => void updateKorvid({ command_mode_enabled: v })),
            toggle(texts.sendContext, k.send_app_context, (v) => void updateKorvid({ send_app_context: v })),
            toggle(texts.sendPrevious, k.send_previous_dictation, (v) => void updateKorvid({ send_previous_dictation: v })),
            toggle(texts.llmInTerminal, k.llm_in_terminal, (v) => void updateKorvid({ llm_in_terminal: v })),
            toggle(texts.fillerRemoval, s.filler_word_removal_enabled ?? false, (v) => void setSetting("filler_word_removal_enabled", v))),
        section(texts.stylesTitle, ...styles),
        section(texts.dictionary, field(texts.dictionary, dictionary, texts.dictionaryHint), field(texts.customWords, words, texts.customWordsHint)),
        section(texts.snippets, snippets),
        section(texts.appRules, rules),
        section(texts.cloudTitle,
            toggle(texts.cloudEnabled, k.cloud_asr_enabled, (v) => void updateKorvid({ cloud_asr_enabled: v })),
            field(texts.baseUrl, textInput(k.cloud_asr_base_url, (v) => void updateKorvid({ cloud_asr_base_url: v.trim() }))),
            keyPanel({ shown: k.cloud_asr_api_key, send: (key) => updateKorvid({}, key), redraw: () => draw() }),
            field(texts.cloudModel, textInput(k.cloud_asr_model, (v) => void updateKorvid({ cloud_asr_model: v.trim() })))),
    ];
}

function appearance(s: AppSettings, { texts }: SettingsView): HTMLElement[] {
    const k = s.korvid;
    const accents = ["klar", "nacht", "aurora", "ozean", "abendrot", "wald", "graphit"];
    const pillStyles = ["", "glas", "neon", "aurora", "akzent"];
    return [
        section(texts.overlayStyle,
            field(texts.overlayStyle, select<OverlayStyle>([{ value: "minimal", label: texts.overlayMinimal }, { value: "live", label: texts.overlayLive }, { value: "none", label: texts.overlayNone }],
                s.overlay_style, (v) => void setSetting("overlay_style", v))),
            field(texts.overlayPosition, select<OverlayPosition>([{ value: "bottom", label: texts.positionBottom }, { value: "top", label: texts.positionTop }],
                s.overlay_position, (v) => void setSetting("overlay_position", v))),
            k ? field(texts.pillSize, select([85, 100, 125, 150].map((n) => ({ value: String(n), label: `${n} %` })), String(k.pill_size), (v) => void updateKorvid({ pill_size: Number(v) }))) : null,
            k ? field(texts.pillStyle, select(pillStyles.map((p) => ({ value: p, label: p === "" ? texts.pillStyleDefault : p.charAt(0).toUpperCase() + p.slice(1) })), k.pill_style, (v) => void updateKorvid({ pill_style: v }))) : null),
        section(texts.theme,
            field(texts.theme, select<Theme>([{ value: "system", label: texts.themeSystem }, { value: "light", label: texts.themeLight }, { value: "dark", label: texts.themeDark }],
                s.theme, (v) => void setSetting("theme", v).then(() => reloadSettings()))),
            k ? field(texts.accent, select(accents.map((a) => ({ value: a, label: a.charAt(0).toUpperCase() + a.slice(1) })), accents.includes(k.accent) ? k.accent : "nacht", (v) => void updateKorvid({ accent: v }))) : null),
    ];
}

function system(s: AppSettings, { texts }: SettingsView): HTMLElement[] {
    const paths = h("div", { class: "paths" });
    void Promise.all([run(commands.getAppDirPath()), run(commands.getLogDirPath())]).then(([app, logs]) => {
        if (app) paths.appendChild(h("p", {}, h("code", {}, app)));
        if (logs) paths.appendChild(h("p", {}, h("code", {}, logs)));
    });
    const levels: LogLevel[] = ["error", "warn", "info", "debug", "trace"];
    // The session's capability record, probed once at start.
    const session = h("div", { class: "session-slot" });
    void commands.getSessionDiagnostics().then((d) => session.replaceWith(...sessionPanel(d))).catch(() => session.remove());
    return [
        section(texts.navHistory,
            field(texts.historyLimit, numberInput(s.history_limit, 0, 100000, (v) => void setSetting("history_limit", v))),
            field(texts.retention, select<RecordingRetentionPeriod>([
                { value: "preserve_limit", label: texts.retentionLimit }, { value: "days3", label: texts.retentionDays3 }, { value: "weeks2", label: texts.retentionWeeks2 },
                { value: "months3", label: texts.retentionMonths3 }, { value: "never", label: texts.retentionNever },
            ], s.recording_retention_period, (v) => void setSetting("recording_retention_period", v)))),
        section(texts.systemTitle,
            toggle(texts.autostart, s.autostart_enabled ?? false, (v) => void setSetting("autostart_enabled", v)),
            toggle(texts.startHidden, s.start_hidden ?? false, (v) => void setSetting("start_hidden", v)),
            toggle(texts.trayIcon, s.show_tray_icon ?? true, (v) => void setSetting("show_tray_icon", v)),
            field(texts.logLevel, select(levels.map((l) => ({ value: l, label: l })), s.log_level, (v) => void setSetting("log_level", v))),
            toggle(texts.debugMode, s.debug_mode ?? false, (v) => void setSetting("debug_mode", v)),
            toggle(texts.experimental, s.experimental_enabled ?? false, (v) => void setSetting("experimental_enabled", v))),
        section(texts.engine,
            field(texts.accelerator, select<TranscribeAcceleratorSetting>([
                { value: "auto", label: texts.acceleratorAuto }, { value: "cpu", label: texts.acceleratorCpu }, { value: "gpu", label: texts.acceleratorGpu },
            ], s.transcribe_accelerator, (v) => void setSetting("transcribe_accelerator", v))),
            toggle(texts.vadEnabled, s.vad_enabled ?? true, (v) => void setSetting("vad_enabled", v)),
            toggle(texts.longForm, s.long_form_chunking ?? false, (v) => void setSetting("long_form_chunking", v)),
            updateChecksSwitch()),
        session,
        section(texts.folders, paths, h("div", { class: "actions" },
            button(texts.openData, () => void run(commands.openAppDataDir())),
            button(texts.openLogs, () => void run(commands.openLogDir())),
            button(texts.openRecordings, () => void run(commands.openRecordingsFolder())))),
    ];
}

export function renderSettings(main: HTMLElement): () => void {
    const texts = t();
    const labels: Record<Group, string> = {
        shortcuts: texts.setShortcuts, audio: texts.setAudio, language: texts.setLanguage, models: texts.setModels, paste: texts.setPaste,
        post: texts.setApi, profile: texts.setProfile, appearance: texts.setAppearance, system: texts.setSystem,
    };
    const nav = h("nav", { class: "subnav", "aria-label": texts.navSettings });
    const body = h("div", { class: "settings-body" });
    main.append(h("div", { class: "settings" }, nav, body));
    let stops: (() => void)[] = [];

    const draw = (): void => {
        stops.forEach((s) => s());
        stops = [onSettingRefused(draw)];
        clear(nav);
        clear(body);
        for (const g of GROUPS) {
            const b = button(labels[g], () => { group = g; draw(); nav.querySelector<HTMLElement>(`[data-group=${g}]`)?.focus(); }, "subtab");
            b.dataset.group = g;
            if (g === group) b.setAttribute("aria-current", "true");
            nav.appendChild(b);
        }
        const s = currentSettings();
        const renderers: Record<Group, (s: AppSettings, view: SettingsView) => HTMLElement[]> = { shortcuts, audio, language, models, paste, post, profile, appearance, system };
        body.append(...renderers[group](s, { texts, redraw: draw, stops }));
    };

    draw();
    return () => stops.forEach((s) => s());
}
