// Shows a shortcut binding and records a new key combination for it. With the key-hook
// implementation the core reports the keys ("vesko-keys-event"); otherwise the page reads them
// itself while every binding is suspended, so recording fires no dictation.

import { commands, type ShortcutBinding } from "./bindings";
import { button, clear, h } from "./dom";
import { fmt, t } from "./i18n";
import { listenPlain } from "./shell";
import { currentSettings, reloadSettings, report, run } from "./state";

const MODIFIER_CODES = new Set(["ControlLeft", "ControlRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight", "MetaLeft", "MetaRight", "OSLeft", "OSRight"]);

export function keyStringFromEvent(e: KeyboardEvent): string | null {
    if (MODIFIER_CODES.has(e.code)) return null;
    const parts: string[] = [];
    if (e.ctrlKey) parts.push("ctrl");
    if (e.altKey) parts.push("alt");
    if (e.shiftKey) parts.push("shift");
    if (e.metaKey) parts.push("super");
    let key: string;
    if (/^Key[A-Z]$/.test(e.code)) key = e.code.slice(3).toLowerCase();
    else if (/^Digit\d$/.test(e.code)) key = e.code.slice(5);
    else if (/^F\d{1,2}$/.test(e.code)) key = e.code.toLowerCase();
    else if (e.code.startsWith("Arrow")) key = e.code.slice(5).toLowerCase();
    else if (e.code === "Space") key = "space";
    else key = (e.key.length === 1 ? e.key : e.code).toLowerCase();
    parts.push(key);
    return parts.join("+");
}

/** One key of a stored shortcut as the keyboard labels it ("ctrl" → "Ctrl" or "Strg"). */
export function keyName(part: string): string {
    const named = t().keyNames[part.toLowerCase()];
    if (named) return named;
    return part.length === 1 || /^f\d{1,2}$/i.test(part) ? part.toUpperCase() : part;
}

/** A stored shortcut ("ctrl+space") as a person reads it ("Ctrl+Space"). */
export function shortcutText(binding: string): string {
    return binding.split("+").filter(Boolean).map(keyName).join("+");
}

export function keyChips(binding: string): HTMLElement {
    const el = h("span", { class: "keys", "data-keys": binding });
    binding.split("+").filter(Boolean).forEach((part, i) => {
        if (i > 0) el.appendChild(document.createTextNode(" + "));
        el.appendChild(h("kbd", {}, keyName(part)));
    });
    return el;
}

export function shortcutEditor(binding: ShortcutBinding, onChanged?: (b: ShortcutBinding) => void): HTMLElement {
    const texts = t();
    const row = h("div", { class: "shortcut", "data-binding": binding.id });
    let current = binding;

    const draw = (recording: boolean): void => {
        clear(row);
        const known = texts.bindingTexts[current.id];
        const description = known?.description ?? current.description;
        const label = h("div", { class: "shortcut-label" }, h("strong", {}, known?.name ?? current.name), description ? h("span", { class: "muted" }, description) : null);
        const keys = recording ? h("span", { class: "recording", role: "status" }, texts.bindingRecord) : keyChips(current.current_binding);
        const change = button(recording ? texts.cancel : texts.change, () => (recording ? stop(null) : void startRecording()));
        const reset = button(texts.reset, async () => {
            const r = await run(commands.resetBinding(current.id));
            if (r) applyResponse(r.binding, r.error);
        });
        row.append(label, keys, h("div", { class: "actions" }, change, recording ? null : reset));
        if (recording) change.focus();
    };

    const applyResponse = (b: ShortcutBinding | null, error: string | null): void => {
        if (error) report(error);
        if (b) {
            current = b;
            onChanged?.(b);
        }
        void reloadSettings();
        draw(false);
    };

    let stop: (keys: string | null) => void = () => undefined;

    const startRecording = async (): Promise<void> => {
        const useHook = currentSettings().keyboard_implementation === "vesko_keys";
        if (useHook) {
            if ((await run(commands.startVeskoKeysRecording(current.id))) === undefined) return;
        } else if ((await run(commands.suspendAllBindings())) === undefined) {
            return;
        }
        let finished = false;
        let candidate: string | null = null;
        let unlisten: (() => void) | undefined;
        const onKey = (e: KeyboardEvent): void => {
            e.preventDefault();
            e.stopPropagation();
            if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
                stop(null);
                return;
            }
            if (!useHook) {
                const keys = keyStringFromEvent(e);
                if (keys) stop(keys);
            }
        };
        stop = (keys) => {
            if (finished) return;
            finished = true;
            window.removeEventListener("keydown", onKey, true);
            unlisten?.();
            void (async () => {
                if (useHook) await run(commands.stopVeskoKeysRecording());
                else await run(commands.resumeAllBindings());
                if (keys) {
                    const r = await run(commands.changeBinding(current.id, keys));
                    if (r) {
                        applyResponse(r.success ? r.binding : null, r.success ? null : (r.error ?? keys));
                        return;
                    }
                }
                draw(false);
            })();
        };
        window.addEventListener("keydown", onKey, true);
        if (useHook) {
            unlisten = await listenPlain("vesko-keys-event", (k) => {
                if (k.is_key_down && k.key) candidate = k.hotkey_string;
                else if (!k.is_key_down && candidate) stop(candidate);
            });
        }
        draw(true);
    };

    draw(false);
    return row;
}

export function resetNote(ids: string[]): string {
    return fmt(t().bindingsReset, { ids: ids.join(", ") });
}
