// What the pages share: the settings as last read, a status line for command errors, and small
// subscription lists for the events several pages follow.

import { commands, settingCommands, type AppSettings, type KorvidSettings, type KorvidStorageStatus, type Result, type SettingValues } from "./bindings";
import { h } from "./dom";
import { fmt, t } from "./i18n";

let settings: AppSettings = {};
const settingsListeners = new Set<(s: AppSettings) => void>();

export function currentSettings(): AppSettings {
    return settings;
}

export async function reloadSettings(): Promise<AppSettings> {
    const result = await commands.getAppSettings();
    if (result.status === "ok") {
        settings = result.data;
        for (const listener of settingsListeners) listener(settings);
    } else {
        report(result.error);
    }
    return settings;
}

export function onSettings(listener: (s: AppSettings) => void): () => void {
    settingsListeners.add(listener);
    return () => settingsListeners.delete(listener);
}

/** Keeps the local copy in step after a command stored one field. */
export function patchSettings(patch: Partial<AppSettings>): void {
    settings = { ...settings, ...patch };
}

const statusLine = h("div", { class: "status", role: "status", "aria-live": "polite" });
let statusTimer: number | undefined;

export function statusElement(): HTMLElement {
    return statusLine;
}

/** Shows an error text of a command (or any message) for a while. */
export function report(message: string, isError = true): void {
    statusLine.textContent = isError ? fmt(t().errorPrefix, { e: message }) : message;
    statusLine.classList.toggle("error", isError);
    statusLine.classList.add("visible");
    window.clearTimeout(statusTimer);
    statusTimer = window.setTimeout(() => statusLine.classList.remove("visible"), 8000);
}

/** Runs a value-or-error command; reports the error and gives back the value or undefined. */
export async function run<T>(call: Promise<Result<T, string>>): Promise<T | undefined> {
    try {
        const result = await call;
        if (result.status === "ok") return result.data;
        report(result.error);
    } catch (e) {
        report(e instanceof Error ? e.message : String(e));
    }
    return undefined;
}

const refusalListeners = new Set<() => void>();

/** Called after a refused settings command, once the stored settings are read again. */
export function onSettingRefused(listener: () => void): () => void {
    refusalListeners.add(listener);
    return () => refusalListeners.delete(listener);
}

/** Stores one setting through its command, keeps the local copy, reports a refusal. */
export async function setSetting<K extends keyof SettingValues>(key: K, value: SettingValues[K]): Promise<boolean> {
    const result = await run(settingCommands[key](value));
    if (result === undefined) {
        // The control still shows what was refused (a data folder that cannot be written):
        // the page draws the stored value again.
        await reloadSettings();
        for (const listener of [...refusalListeners]) listener();
        return false;
    }
    patchSettings({ [key]: value } as Partial<AppSettings>);
    return true;
}

/**
 * What `get_app_settings` shows in place of a stored API key. Sent back unchanged it keeps the
 * key; an empty key removes it.
 */
export const STORED_KEY_MASK = "\u2022".repeat(8);

export function keyIsStored(shown: string | null | undefined): boolean {
    return shown === STORED_KEY_MASK;
}

let storage: KorvidStorageStatus = { keys_persistent: true, settings_kept_as: null, settings_not_used: null };

/** Whether keys outlive this run, and where an unreadable settings file was kept; read once at start. */
export function storageStatus(): KorvidStorageStatus {
    return storage;
}

export async function loadStorageStatus(): Promise<KorvidStorageStatus> {
    try {
        storage = await commands.korvidStorageStatus();
    } catch (e) {
        report(e instanceof Error ? e.message : String(e));
    }
    return storage;
}

/**
 * Sends the whole profile with one change. The cloud key goes as read (the mask or "") unless
 * `cloudKey` is given: a new key, or "" to remove the stored one.
 */
export async function updateKorvid(patch: Partial<KorvidSettings>, cloudKey?: string): Promise<boolean> {
    const stored = currentSettings().korvid;
    if (!stored) return false;
    const next: KorvidSettings = { ...stored, ...patch, cloud_asr_api_key: cloudKey ?? stored.cloud_asr_api_key };
    const ok = (await run(commands.updateKorvidSettings(next))) !== undefined;
    await reloadSettings();
    return ok;
}
