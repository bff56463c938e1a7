// The recording overlay's page: turns the dictation's events into the pill, the live card, the
// spinner and the notice card. Every outside text (notice details, live text) is set as text,
// never as markup. Calls go through the generated bindings only.

import {
    commands,
    events,
    type Event,
    type Notice,
    type OverlayAppearance,
    type OverlayMode,
    type PlainEvents,
    type StreamPhaseEvent,
    type StreamTextEvent,
} from "../bindings";
import { applyLanguage, noticeHeading, noticeText, words } from "./texts";

type Mode = OverlayMode;
// Every mode of the bindings, so a mode the core adds fails the type check until the page knows it.
const MODES = {
    recording: true,
    streaming: true,
    transcribing: true,
    processing: true,
    notice: true,
    live_notice: true,
} as const satisfies Record<Mode, true>;

function isMode(value: unknown): value is Mode {
    return typeof value === "string" && Object.hasOwn(MODES, value);
}

const CLEANUP_MS = 420;
const LOADING_HINT_MS = 2000;
const BANDS = 16;
const BARS = 9;

const state = {
    visible: false,
    mounted: false,
    mode: "recording" as Mode,
    ready: false,
    muted: false,
    modelLoading: false,
    loadingHint: false,
    loadingHintSeen: false,
    bars: new Array<number>(BARS).fill(0),
    smoothed: new Array<number>(BANDS).fill(0),
    live: { committed: "", tentative: "" } as StreamTextEvent,
    phase: "listening",
    workKind: "transcribing",
    timer: 0,
    cardKey: 0,
    position: "bottom" as "top" | "bottom",
    notice: null as Notice | null,
};

let cleanupTimer: number | undefined;
// Counts shows and hides, so a settings answer that arrives late only touches its own show.
let showGeneration = 0;
let hintTimer: number | undefined;
let autoScroll = true;
let renderedCardKey = -1;

function cancelCleanup(): void {
    if (cleanupTimer !== undefined) window.clearTimeout(cleanupTimer);
    cleanupTimer = undefined;
}

function listenPlain<K extends keyof PlainEvents>(name: K, handler: (payload: PlainEvents[K]) => void): void {
    const shell = globalThis.__KORVID__;
    if (!shell) return;
    void shell.listen(name, (event: Event<unknown>) => handler(event.payload as PlainEvents[K]));
}

// ---- Reactions, in the order the events arrive ----

function onShow(next: Mode): void {
    cancelCleanup();
    if (next !== "notice" && next !== "live_notice") state.notice = null;
    if (next === "recording" || next === "streaming") {
        state.ready = false;
        state.muted = false;
        state.smoothed = new Array<number>(BANDS).fill(0);
        state.bars = new Array<number>(BARS).fill(0);
        state.live = { committed: "", tentative: "" };
    }
    state.mode = next;
    if (next === "streaming") {
        state.phase = "listening";
        state.workKind = "transcribing";
        state.timer = 0;
        state.loadingHintSeen = false;
        state.cardKey += 1;
    }
    state.visible = true;
    state.mounted = true;
    render();
    // The language and the position are read anew for every show; the handlers keep their
    // arrival order, so the answer only re-draws and never undoes a later hide.
    const generation = ++showGeneration;
    void readSettings().then(() => {
        if (generation === showGeneration) render();
    });
}

async function readSettings(): Promise<void> {
    try {
        const settings = await commands.getAppSettings();
        if (settings.status !== "ok") return;
        applyLanguage(settings.data.app_language);
        state.position = settings.data.overlay_position === "top" ? "top" : "bottom";
    } catch {
        // Without an answer the language and the position stay as they were.
    }
}

function onHide(): void {
    showGeneration += 1;
    state.visible = false;
    state.ready = false;
    cancelCleanup();
    cleanupTimer = window.setTimeout(() => {
        cleanupTimer = undefined;
        state.notice = null;
        state.live = { committed: "", tentative: "" };
        state.mounted = false;
        render();
    }, CLEANUP_MS);
    render();
}

function onLevels(levels: unknown): void {
    const values = Array.isArray(levels) ? levels : [];
    for (let i = 0; i < BANDS; i++) {
        const v = typeof values[i] === "number" && Number.isFinite(values[i]) ? (values[i] as number) : 0;
        state.smoothed[i] = state.smoothed[i] * 0.7 + v * 0.3;
    }
    state.bars = state.smoothed.slice(0, BARS);
    renderBars();
}

function onModelState(payload: unknown): void {
    const type = (payload as { event_type?: unknown } | null)?.event_type;
    if (type === "loading_started") {
        if (hintTimer !== undefined) window.clearTimeout(hintTimer);
        state.modelLoading = true;
        state.loadingHint = false;
        hintTimer = window.setTimeout(() => {
            hintTimer = undefined;
            state.loadingHint = true;
            if (state.mode === "streaming") state.loadingHintSeen = true;
            render();
        }, LOADING_HINT_MS);
    } else if (type === "loading_completed" || type === "loading_failed") {
        if (hintTimer !== undefined) window.clearTimeout(hintTimer);
        hintTimer = undefined;
        state.modelLoading = false;
        state.loadingHint = false;
    } else {
        return;
    }
    render();
}

// ---- Drawing ----

const root = document.getElementById("overlay") as HTMLDivElement;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
}

function barHeight(v: number): number {
    return Math.max(3, Math.min(18, 3 + Math.pow(Math.max(0, v), 0.7) * 15));
}

function timerText(seconds: number): string {
    return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

const SVG_NS = "http://www.w3.org/2000/svg";
// Glyphs of the buttons, drawn as strokes on a 24 x 24 grid.
const ICONS: Record<string, string[]> = {
    mic: ["M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3z", "M19 11a7 7 0 0 1-14 0", "M12 18v3"],
    micOff: ["M9 9v3a3 3 0 0 0 5.1 2.1M15 9.3V6a3 3 0 0 0-5.7-1.3", "M19 11a7 7 0 0 1-1.2 3.9M5 11a7 7 0 0 0 10.6 6", "M12 18v3", "M3 3l18 18"],
    cancel: ["M6 6l12 12", "M18 6L6 18"],
};

function icon(name: string): SVGSVGElement {
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    for (const d of ICONS[name] ?? []) {
        const path = document.createElementNS(SVG_NS, "path");
        path.setAttribute("d", d);
        svg.append(path);
    }
    return svg;
}

function button(className: string, label: string, glyph: string, onClick: () => void): HTMLButtonElement {
    const b = el("button", `btn ${className}`);
    b.append(icon(glyph));
    b.type = "button";
    b.setAttribute("aria-label", label);
    b.title = label;
    b.addEventListener("click", (event) => {
        event.stopPropagation();
        onClick();
    });
    return b;
}

function pillRow(withTimer: boolean): HTMLElement {
    const t = words();
    const row = el("div", "row pill-row");
    const dot = el("span", "dot");
    dot.classList.toggle("ready", state.ready);
    dot.classList.toggle("arming", !state.ready);
    dot.classList.toggle("muted", state.muted);
    row.append(dot);
    const bars = el("span", "bars");
    for (let i = 0; i < BARS; i++) {
        const bar = el("span", "bar");
        bar.style.height = `${barHeight(state.bars[i] ?? 0)}px`;
        bars.append(bar);
    }
    row.append(bars);
    if (withTimer) row.append(el("span", "timer", timerText(state.timer)));
    row.append(
        button(state.muted ? "mute on" : "mute", state.muted ? t.unmute : t.mute, state.muted ? "micOff" : "mic", () => {
            void commands
                .korvidToggleMicMute()
                .then((muted) => {
                    state.muted = muted;
                    render();
                })
                .catch(() => undefined);
        }),
    );
    row.append(button("cancel", t.cancel, "cancel", () => void commands.cancelOperation().catch(() => undefined)));
    return row;
}

function spinnerRow(label: string): HTMLElement {
    const row = el("div", "row spinner-row");
    row.append(el("span", "spinner"), el("span", "label", label));
    return row;
}

function noticeRow(notice: Notice): HTMLElement {
    const row = el("div", "row notice-row");
    row.append(el("span", "glyph", notice.level === "error" ? "!" : "i"), el("span", "label", noticeHeading(notice.code)));
    return row;
}

function render(): void {
    const t = words();
    const notice = state.mode === "notice" || state.mode === "live_notice" ? state.notice : null;
    root.replaceChildren();
    root.className = `overlay pos-${state.position}`;
    if (!state.visible && !state.mounted && !notice) {
        root.hidden = true;
        return;
    }
    root.hidden = false;
    const leaving = !state.visible;
    const large = state.mode === "streaming" || (state.mode === "live_notice" && notice !== null);
    if (large) {
        const card = el("div", "card");
        card.classList.toggle("leaving", leaving);
        const working = !notice && state.phase === "working";
        const hasText = state.live.committed !== "" || state.live.tentative !== "";
        const text = notice && !hasText ? noticeText(notice.code, notice.detail) : "";
        const loadingLine = !notice && state.loadingHint && !working && !hasText;
        const open = notice ? hasText || text !== "" : hasText || loadingLine || (state.loadingHintSeen && !working);
        if (notice) {
            card.classList.add(`level-${notice.level}`);
            card.addEventListener("click", () => void commands.dismissOverlayNotice().catch(() => undefined));
        }
        if (open) {
            const area = el("div", "text");
            if (loadingLine) area.append(el("span", "loading", t.loadingModel));
            if (text) area.append(el("span", "notice-text", text));
            if (hasText) {
                area.append(el("span", "committed", state.live.committed ? `${state.live.committed} ` : ""));
                area.append(el("span", "tentative", state.live.tentative));
            }
            if (!working && !loadingLine && !notice) area.append(el("span", "caret"));
            area.addEventListener("scroll", () => {
                autoScroll = area.scrollHeight - area.scrollTop - area.clientHeight <= 16;
            });
            card.append(area);
            if (renderedCardKey !== state.cardKey) {
                renderedCardKey = state.cardKey;
                autoScroll = true;
            }
            requestAnimationFrame(() => {
                const overflowing = area.scrollHeight > area.clientHeight + 1;
                area.classList.toggle("overflowing", overflowing);
                if (autoScroll) area.scrollTop = area.scrollHeight;
            });
        }
        if (notice) card.append(noticeRow(notice));
        else if (working) card.append(spinnerRow(state.workKind === "polishing" ? t.processing : state.modelLoading ? t.loadingModel : t.transcribing));
        else card.append(pillRow(open));
        root.append(card);
        return;
    }
    const pill = el("div", "pill");
    pill.classList.toggle("leaving", leaving);
    if (notice) {
        pill.classList.add("notice", `level-${notice.level}`);
        pill.append(noticeRow(notice));
        pill.addEventListener("click", () => void commands.dismissOverlayNotice().catch(() => undefined));
        root.append(pill);
        // As wide as its title plus the glyph and padding.
        const label = pill.querySelector(".label") as HTMLElement;
        pill.style.width = `${label.scrollWidth + 49}px`;
        return;
    }
    if (state.mode === "transcribing") pill.append(spinnerRow(state.modelLoading ? t.loadingModel : t.transcribing));
    else if (state.mode === "processing") pill.append(spinnerRow(t.processing));
    else pill.append(pillRow(false));
    root.append(pill);
}

function renderBars(): void {
    const bars = root.querySelectorAll<HTMLElement>(".bar");
    bars.forEach((bar, i) => (bar.style.height = `${barHeight(state.bars[i] ?? 0)}px`));
}

function applyAppearance(appearance: OverlayAppearance | null): void {
    const pill: unknown = appearance?.pill_size;
    // Clamped as the native window's size factor is, so the page always fits its window.
    const zoom = typeof pill === "number" && Number.isFinite(pill) ? Math.min(150, Math.max(85, pill)) / 100 : 1;
    document.documentElement.style.setProperty("zoom", String(zoom));
    document.documentElement.style.setProperty("--zoom", String(zoom));
}

function applyTheme(theme: unknown): void {
    if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
    else delete document.documentElement.dataset.theme;
}

// ---- Start ----

document.addEventListener("contextmenu", (event) => event.preventDefault());
if (/windows/i.test(navigator.userAgent)) document.documentElement.classList.add("windows");
applyLanguage(null);
applyAppearance(null);

listenPlain("show-overlay", (payload) => {
    // Checked anyway: a page may be older or newer than the core that sends.
    if (isMode(payload)) onShow(payload);
});
listenPlain("hide-overlay", () => onHide());
listenPlain("overlay-notice", (payload) => {
    cancelCleanup();
    state.notice = payload;
});
listenPlain("recording-ready", () => {
    state.timer = 0;
    state.ready = true;
    render();
});
listenPlain("mic-level", onLevels);
listenPlain("model-state-changed", onModelState);
listenPlain("korvid-appearance-changed", applyAppearance);
listenPlain("theme-changed", applyTheme);
void events.streamTextEvent.listen((event) => {
    state.live = event.payload;
    render();
});
void events.streamPhaseEvent.listen((event: Event<StreamPhaseEvent>) => {
    state.phase = event.payload.phase;
    if (event.payload.kind) state.workKind = event.payload.kind;
    render();
});
void commands
    .getAppSettings()
    .then((settings) => {
        if (settings.status !== "ok") return;
        applyTheme(settings.data.theme);
        applyAppearance({ pill_size: settings.data.korvid?.pill_size });
        applyLanguage(settings.data.app_language);
        state.position = settings.data.overlay_position === "top" ? "top" : "bottom";
        render();
    })
    .catch(() => undefined);

window.setInterval(() => {
    if (state.mode === "streaming" && state.visible && state.ready) {
        state.timer += 1;
        const timer = root.querySelector(".timer");
        if (timer) timer.textContent = timerText(state.timer);
    }
}, 1000);

render();
