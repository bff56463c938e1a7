/// <reference types="vite/client" />
// Chooses the catalogue: the stored `app_language` when set, otherwise the first system
// language. German gets the German texts; every other language reads the English ones, except
// the notice titles, which the tray's locale files give in each of its languages.

import { de } from "./i18n_de";
import { en, type Catalogue } from "./i18n_en";
import { systemLanguages } from "./shell";

export type { Catalogue };
export type Locale = "en" | "de";

let current: Catalogue = en;
let currentLocale: Locale = "en";

// The tray's texts, one file per locale; the tray's table is generated from the same files, so a
// notice reads the same in the tray and on the page.
const trayLocales = import.meta.glob<{ errors?: Record<string, string> }>("../../src/tray_i18n/locales/*.json", {
    eager: true,
    import: "default",
});
let trayTitles: Record<string, string> = {};

function trayLocaleFor(tag: string): Record<string, string> {
    const normal = tag.replace("_", "-");
    const primary = normal.split("-")[0]!.toLowerCase();
    const region = normal.split("-")[1]?.toUpperCase();
    // Traditional Chinese is the tray's "zh-TW"; every other Chinese reads "zh".
    const candidates = primary === "zh" && (region === "TW" || region === "HK" || normal.toLowerCase().includes("hant"))
        ? ["zh-TW"] : [primary];
    for (const name of candidates) {
        const file = trayLocales[`../../src/tray_i18n/locales/${name}.json`];
        if (file?.errors) return file.errors;
    }
    return {};
}

export function chooseLocale(appLanguage: string | undefined | null, system: string[]): Locale {
    const tag = appLanguage && appLanguage.trim() !== "" ? appLanguage : (system[0] ?? "en");
    const primary = tag.split(/[-_]/)[0]!.toLowerCase();
    return primary === "de" ? "de" : "en";
}

export function setLocale(appLanguage: string | undefined | null): Locale {
    const system = systemLanguages();
    currentLocale = chooseLocale(appLanguage, system);
    current = currentLocale === "de" ? de : en;
    const tag = appLanguage && appLanguage.trim() !== "" ? appLanguage : (system[0] ?? "en");
    trayTitles = currentLocale === "de" ? {} : trayLocaleFor(tag);
    document.documentElement.lang = currentLocale;
    return currentLocale;
}

export function t(): Catalogue {
    return current;
}

export function locale(): Locale {
    return currentLocale;
}

/** A notice title in the tray's language for the page, when the tray has one. */
export function trayTitle(key: string): string | undefined {
    return trayTitles[key];
}

/** Fills {name} placeholders; values are plain text. */
export function fmt(text: string, values: Record<string, string | number>): string {
    return text.replace(/\{(\w+)\}/g, (whole, key: string) => (key in values ? String(values[key]) : whole));
}

/** The 29 interface languages the tray also offers, by their own names. */
export const APP_LANGUAGES: readonly { code: string; name: string }[] = [
    { code: "ar", name: "العربية" }, { code: "bg", name: "Български" }, { code: "ca", name: "Català" },
    { code: "cs", name: "Čeština" }, { code: "da", name: "Dansk" }, { code: "de", name: "Deutsch" },
    { code: "en", name: "English" }, { code: "es", name: "Español" }, { code: "fr", name: "Français" },
    { code: "he", name: "עברית" }, { code: "hi", name: "हिन्दी" }, { code: "hu", name: "Magyar" },
    { code: "hy", name: "Հայերեն" }, { code: "id", name: "Bahasa Indonesia" }, { code: "it", name: "Italiano" },
    { code: "ja", name: "日本語" }, { code: "ko", name: "한국어" }, { code: "ne", name: "नेपाली" },
    { code: "nl", name: "Nederlands" }, { code: "pl", name: "Polski" }, { code: "pt", name: "Português" },
    { code: "ru", name: "Русский" }, { code: "sv", name: "Svenska" }, { code: "th", name: "ไทย" },
    { code: "tr", name: "Türkçe" }, { code: "uk", name: "Українська" }, { code: "vi", name: "Tiếng Việt" },
    { code: "zh", name: "简体中文" }, { code: "zh-TW", name: "繁體中文" },
];

/** A language code shown by its name in the page's language, where the browser knows it. */
export function languageName(code: string): string {
    if (code === "auto") return current.languageAuto;
    try {
        const names = new Intl.DisplayNames([currentLocale], { type: "language" });
        return names.of(code) ?? code;
    } catch {
        return code;
    }
}
