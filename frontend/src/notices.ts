// The main window's notice state: the list the core last sent, the sources shown as toasts,
// and the panel. Notice texts come from the catalogue by code; the core's detail is shown as
// plain text beside them.

import { commands, events, type Notice, type NoticeCode, type NoticeSource } from "./bindings";
import { button, clear, h } from "./dom";
import { t, trayTitle, type Catalogue } from "./i18n";

let notices: Notice[] = [];
const toastSources = new Set<NoticeSource>();
let panelOpen = false;
const listeners = new Set<() => void>();

type TextKey = { [K in keyof Catalogue]: Catalogue[K] extends string ? K : never }[keyof Catalogue];

const TEXTS: Record<NoticeCode, [TextKey, TextKey | null]> = {
    TranscriptionFailed: ["transcriptionFailedTitle", null],
    PasteFailed: ["pasteFailedTitle", "pasteFailedText"],
    PasteBlockedElevated: ["pasteBlockedElevatedTitle", "pasteBlockedElevatedText"],
    NoMicrophone: ["noInputDeviceTitle", "noInputDeviceText"],
    MicrophoneSilent: ["microphoneSilentTitle", "microphoneSilentText"],
    MicPermissionDenied: ["micPermissionDeniedTitle", "micPermissionDeniedText"],
    RecordingFailed: ["recordingFailedTitle", null],
    ModelLoadFailed: ["modelLoadFailedTitle", "modelLoadFailedText"],
    NoModelSelected: ["noModelSelectedTitle", "noModelSelectedText"],
    PostProcessFailed: ["postProcessFailedTitle", "postProcessFailedText"],
    FileTranscriptionFailed: ["fileTranscriptionFailedTitle", null],
    FilePostProcessFailed: ["filePostProcessFailedTitle", "filePostProcessFailedText"],
    CommandFailed: ["commandFailedTitle", null],
    ShortcutTaken: ["shortcutTakenTitle", "shortcutTakenText"],
};

export function noticeTitle(code: NoticeCode): string {
    const entry = TEXTS[code];
    return entry ? (trayTitle(entry[0]) ?? t()[entry[0]]) : code;
}

export function noticeExplanation(code: NoticeCode): string | null {
    const entry = TEXTS[code];
    return entry && entry[1] ? t()[entry[1]] : null;
}

export function activeNotices(): Notice[] {
    return notices;
}

export function onNotices(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
}

function changed(): void {
    for (const listener of listeners) listener();
}

/** Listens first and asks second; the answer counts only when no event came in between. */
export async function startNotices(): Promise<void> {
    let eventSeen = false;
    await events.noticesChanged.listen((event) => {
        eventSeen = true;
        notices = event.payload.notices;
        const raised = event.payload.raised;
        if (raised && !panelOpen) toastSources.add(raised.source);
        changed();
    });
    const answer = await commands.getActiveNotices();
    if (!eventSeen) {
        notices = answer;
        changed();
    }
}

export function setPanelOpen(open: boolean): void {
    panelOpen = open;
    if (open) toastSources.clear();
    changed();
}

export function isPanelOpen(): boolean {
    return panelOpen;
}

export function visibleToasts(): Notice[] {
    return notices.filter((n) => toastSources.has(n.source));
}

export async function dismiss(notice: Notice): Promise<void> {
    toastSources.delete(notice.source);
    await commands.dismissNotice(notice.source, notice.code);
    changed();
}

export function noticeCard(notice: Notice): HTMLElement {
    const explanation = noticeExplanation(notice.code);
    return h(
        "article",
        { class: `notice ${notice.level}`, "data-code": notice.code, role: notice.level === "error" ? "alert" : "status" },
        h("div", { class: "notice-body" },
            h("h3", {}, noticeTitle(notice.code)),
            explanation ? h("p", {}, explanation) : null,
            notice.detail ? h("p", { class: "detail" }, notice.detail) : null,
        ),
        button(t().dismiss, () => void dismiss(notice), "small"),
    );
}

export function renderNoticeList(target: HTMLElement, list: Notice[]): void {
    clear(target);
    if (list.length === 0) {
        target.appendChild(h("p", { class: "muted" }, t().noNotices));
        return;
    }
    for (const notice of list) target.appendChild(noticeCard(notice));
}
