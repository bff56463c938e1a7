// Start of the main window: read the settings, choose the texts, follow the shared events, and
// show either the onboarding or the main pages.

import { commands } from "./bindings";
import { button, clear, h } from "./dom";
import { startDownloadEvents } from "./downloads";
import { fmt, setLocale, t } from "./i18n";
import { startJobEvents } from "./jobs";
import { activeNotices, isPanelOpen, onNotices, renderNoticeList, setPanelOpen, startNotices, visibleToasts } from "./notices";
import { renderHistory } from "./pages/history";
import { renderHome } from "./pages/home";
import { renderOnboarding } from "./pages/onboarding";
import { renderSettings } from "./pages/settings";
import { listenPlain } from "./shell";
import { currentSettings, loadStorageStatus, onSettings, reloadSettings, run, statusElement } from "./state";
import { titleBar } from "./titlebar";
import "./style.css";

// The models live under the settings ("Einstellungen > Modelle"), beside the providers ("→ API").
type Page = "home" | "history" | "settings";
const PAGES: Page[] = ["home", "history", "settings"];

const root = document.getElementById("app")!;
let page: Page = "home";
let pageCleanup: (() => void) | undefined;

const systemDark = window.matchMedia("(prefers-color-scheme: dark)");

/** The theme setting, and the light or dark scheme it comes to ("system" follows the desktop). */
export function applyTheme(): void {
    const s = currentSettings();
    const theme = s.theme ?? "system";
    document.documentElement.dataset.theme = theme;
    document.documentElement.dataset.scheme = theme === "dark" || (theme === "system" && systemDark.matches) ? "dark" : "light";
    document.documentElement.dataset.accent = s.korvid?.accent ?? "nacht";
}
systemDark.addEventListener("change", () => applyTheme());

function pageLabel(p: Page): string {
    const texts = t();
    return { home: texts.navHome, history: texts.navHistory, settings: texts.navSettings }[p];
}

function renderShell(): void {
    pageCleanup?.();
    pageCleanup = undefined;
    clear(root);
    const texts = t();
    const nav = h("nav", { class: "tabs", "aria-label": texts.navMain });
    for (const p of PAGES) {
        const tab = button(pageLabel(p), () => showPage(p), "tab");
        tab.dataset.page = p;
        if (p === page) tab.setAttribute("aria-current", "page");
        nav.appendChild(tab);
    }
    const noticeButton = button("", () => togglePanel(), "notice-button");
    noticeButton.setAttribute("aria-expanded", String(isPanelOpen()));
    noticeButton.setAttribute("aria-controls", "notice-panel");
    const header = h("header", { class: "app-header" }, h("span", { class: "brand" }, texts.appName), nav, noticeButton);
    const toasts = h("div", { class: "toasts", "aria-live": "assertive" });
    const panelList = h("div", { class: "panel-list" });
    const panel = h("aside", { id: "notice-panel", class: "notice-panel", "aria-label": texts.notices, hidden: !isPanelOpen() },
        h("div", { class: "panel-head" }, h("h2", {}, texts.notices), button(texts.close, () => togglePanel(false), "small")),
        panelList,
    );
    panel.addEventListener("keydown", (e) => {
        if (e.key === "Escape") togglePanel(false);
    });
    const main = h("main", { id: "page", tabindex: "-1" });
    root.append(header, toasts, panel, main, statusElement());

    const drawNotices = (): void => {
        const count = activeNotices().length;
        noticeButton.textContent = count > 0 ? fmt(texts.noticesCount, { n: count }) : texts.notices;
        noticeButton.classList.toggle("has-notices", count > 0);
        noticeButton.setAttribute("aria-expanded", String(isPanelOpen()));
        panel.hidden = !isPanelOpen();
        if (isPanelOpen()) renderNoticeList(panelList, activeNotices());
        clear(toasts);
        if (!isPanelOpen()) for (const n of visibleToasts()) renderNoticeList(toasts.appendChild(h("div", { class: "toast" })), [n]);
    };
    const stopNotices = onNotices(drawNotices);
    drawNotices();

    const cleanupPage = renderPage(main);
    pageCleanup = () => {
        stopNotices();
        cleanupPage?.();
    };
}

function togglePanel(open = !isPanelOpen()): void {
    setPanelOpen(open);
    if (open) document.querySelector<HTMLElement>("#notice-panel button")?.focus();
    else document.querySelector<HTMLElement>(".notice-button")?.focus();
}

function renderPage(main: HTMLElement): (() => void) | undefined {
    switch (page) {
        case "home": return renderHome(main, (p) => showPage(p as Page));
        case "history": return renderHistory(main);
        case "settings": return renderSettings(main);
    }
}

function showPage(p: Page): void {
    page = p;
    renderShell();
    // A page opens at its top; focusing it must not scroll it under the sticky header.
    window.scrollTo(0, 0);
    document.getElementById("page")?.focus({ preventScroll: true });
}

async function startMainWindow(): Promise<void> {
    await run(commands.initializeInputInjection());
    await run(commands.initializeShortcuts());
    renderShell();
}

function drawTitleBar(): void {
    document.querySelector(".title-bar")?.remove();
    const bar = titleBar();
    document.documentElement.classList.toggle("has-title-bar", bar !== null);
    if (bar) document.body.insertBefore(bar, root);
}

async function boot(): Promise<void> {
    const settings = await reloadSettings();
    setLocale(settings.app_language);
    applyTheme();
    drawTitleBar();
    await loadStorageStatus();
    let language = settings.app_language;
    onSettings((s) => {
        applyTheme();
        if (s.app_language !== language) {
            language = s.app_language;
            setLocale(language);
            drawTitleBar();
            if (currentSettings().onboarding_completed) renderShell();
        }
    });
    await startNotices();
    await startDownloadEvents();
    await startJobEvents();
    await listenPlain("settings-changed", () => void reloadSettings());
    await listenPlain("theme-changed", () => void reloadSettings());

    if (settings.onboarding_completed) {
        await startMainWindow();
    } else {
        renderOnboarding(root, async () => {
            await reloadSettings();
            renderShell();
        });
    }
}

void boot();
