// Chooses the catalogue: the stored `app_language` when set, otherwise the first system
// language. German gets the German texts; every other language reads the English ones.

import { de } from "./i18n_de";
import { en, type Catalogue } from "./i18n_en";
import { systemLanguages } from "./shell";

export type { Catalogue };
export type Locale = "en" | "de";

let current: Catalogue = en;
let currentLocale: Locale = "en";

export function chooseLocale(appLanguage: string | undefined | null, system: string[]): Locale {
    const tag = appLanguage && appLanguage.trim() !== "" ? appLanguage : (system[0] ?? "en");
    const primary = tag.split(/[-_]/)[0]!.toLowerCase();
    return primary === "de" ? "de" : "en";
}

export function setLocale(appLanguage: string | undefined | null): Locale {
    currentLocale = chooseLocale(appLanguage, systemLanguages());
    current = currentLocale === "de" ? de : en;
    document.documentElement.lang = currentLocale;
    return currentLocale;
}

export function t(): Catalogue {
    return current;
}

export function locale(): Locale {
    return currentLocale;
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
