// The overlay's own words and the notice texts per code (the English catalogue of the web front
// end's "errors" group). The front end's translations replace them through `setOverlayTexts`.

import type { NoticeCode } from "../bindings";

export type NoticeTexts = { title: string; explanation?: string; prefersDetail?: boolean };

export type OverlayTexts = {
    transcribing: string;
    processing: string;
    loadingModel: string;
    mute: string;
    unmute: string;
    cancel: string;
    notices: Record<NoticeCode, NoticeTexts>;
};

let texts: OverlayTexts = {
    transcribing: "Transcribing...",
    processing: "Processing...",
    loadingModel: "Loading model...",
    mute: "Mute microphone",
    unmute: "Unmute microphone",
    cancel: "Cancel",
    notices: {
        TranscriptionFailed: { title: "Transcription Failed" },
        PasteFailed: { title: "Failed to Paste Text", explanation: "Text could not be pasted into the active application." },
        PasteBlockedElevated: {
            title: "Can't Paste into Admin Apps",
            explanation:
                "The active application is running as administrator, so Korvid can't paste into it. You can copy the transcript from History.",
        },
        NoMicrophone: {
            title: "No Microphone Found",
            explanation: "No audio input device was detected. Please connect a microphone or headset and try again.",
        },
        MicrophoneSilent: {
            title: "Microphone Is Silent",
            explanation: "Your microphone sent only silence. Check that it isn't muted, or choose a different microphone in Settings.",
        },
        MicPermissionDenied: {
            title: "Microphone Access Denied",
            explanation:
                "Microphone access was denied by the operating system. Please grant microphone permission in your system settings.",
        },
        RecordingFailed: { title: "Failed to Start Recording" },
        ModelLoadFailed: { title: "Failed to Load Model", explanation: "Korvid couldn't load this model. Try again or choose a different one." },
        NoModelSelected: { title: "No Model Selected", explanation: "Download or select a model in Settings > Models." },
        PostProcessFailed: {
            title: "Pasted Without Post-Processing",
            explanation: "Post Process didn't finish, so the transcript was pasted as is.",
            prefersDetail: true,
        },
        FileTranscriptionFailed: { title: "File Transcription Failed" },
        FilePostProcessFailed: {
            title: "Transcribed Without Post-Processing",
            explanation: "Post Process didn't finish, so the transcript was saved as is.",
        },
        CommandFailed: { title: "Command Failed" },
    },
};

export function overlayTexts(): OverlayTexts {
    return texts;
}

export function setOverlayTexts(next: OverlayTexts): void {
    texts = next;
}

// Languages written right to left among the user interface's languages.
export function isRightToLeft(language: string): boolean {
    const primary = language.toLowerCase().split(/[-_]/)[0];
    return primary === "ar" || primary === "he";
}
