// The overlay's own words per interface language, beside the notice texts of the front end's
// catalogue (the same titles the main window and the tray show).

import type { NoticeCode } from "../bindings";
import { locale, setLocale, type Locale } from "../i18n";
import { noticeExplanation, noticeTitle } from "../notices";

export type OverlayWords = {
    transcribing: string;
    processing: string;
    loadingModel: string;
    mute: string;
    unmute: string;
    cancel: string;
};

const WORDS: Record<Locale, OverlayWords> = {
    en: {
        transcribing: "Transcribing...",
        processing: "Processing...",
        loadingModel: "Loading model...",
        mute: "Mute microphone",
        unmute: "Unmute microphone",
        cancel: "Cancel",
    },
    de: {
        transcribing: "Wird transkribiert...",
        processing: "Wird verarbeitet...",
        loadingModel: "Modell wird geladen...",
        mute: "Mikrofon stummschalten",
        unmute: "Stummschaltung aufheben",
        cancel: "Abbrechen",
    },
};

// Codes whose detail says more than the general explanation.
const PREFERS_DETAIL: ReadonlySet<NoticeCode> = new Set<NoticeCode>(["PostProcessFailed"]);

export function words(): OverlayWords {
    return WORDS[locale()];
}

/** Switches to the interface language (`app_language`, else the system's) and sets the direction. */
export function applyLanguage(appLanguage: string | null | undefined): void {
    setLocale(appLanguage);
    const tag = appLanguage && appLanguage.trim() !== "" ? appLanguage : navigator.language;
    document.documentElement.dir = isRightToLeft(tag) ? "rtl" : "ltr";
}

export function noticeHeading(code: NoticeCode): string {
    return noticeTitle(code);
}

/** What the live card says under a notice: the detail where the code prefers it, else the explanation, else the detail. */
export function noticeText(code: NoticeCode, detail: string | null): string {
    if (PREFERS_DETAIL.has(code) && detail) return detail;
    return noticeExplanation(code) ?? detail ?? "";
}

// Languages written right to left among the interface's languages.
export function isRightToLeft(language: string): boolean {
    const primary = language.toLowerCase().split(/[-_]/)[0];
    return primary === "ar" || primary === "he";
}
