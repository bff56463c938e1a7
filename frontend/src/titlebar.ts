// The title bar of the main window, which has no system frame: a drag area and the buttons to
// minimise, maximise and close, and thin edges to resize from, all carried out by the shell. A
// double click on the drag area maximises or restores, as on a system title bar. Without the
// shell's window service (a page opened outside the application) none of it is drawn.

import { h } from "./dom";
import { t } from "./i18n";
import { extras, type WindowAction, type WindowEdge } from "./shell";
import { report } from "./state";

let maximized = false;

const EDGES: WindowEdge[] = ["n", "s", "e", "w", "ne", "nw", "se", "sw"];

/** The title bar, with the resize edges inside it (they are fixed to the window's border). */
export function titleBar(): HTMLElement | null {
    const control = extras().windowControl;
    if (!control) return null;
    const texts = t();
    const send = async (action: WindowAction): Promise<void> => {
        try {
            maximized = await control(action);
            bar.dataset.maximized = String(maximized);
            document.documentElement.classList.toggle("window-maximized", maximized);
            const label = maximized ? texts.windowRestore : texts.windowMaximize;
            maxButton.title = label;
            maxButton.setAttribute("aria-label", label);
        } catch (e) {
            report(e instanceof Error ? e.message : String(e));
        }
    };
    const windowButton = (action: WindowAction, label: string, cls: string): HTMLButtonElement => {
        const b = h("button", { type: "button", class: `window-button ${cls}`, title: label, "aria-label": label, "data-action": action });
        b.addEventListener("click", () => void send(action));
        // A press on a button is no start of a move.
        b.addEventListener("mousedown", (e) => e.stopPropagation());
        return b;
    };
    const maxButton = windowButton("toggle_maximize", maximized ? texts.windowRestore : texts.windowMaximize, "maximize");
    const bar = h("div", { class: "title-bar", "data-maximized": String(maximized) },
        h("span", { class: "title-bar-name" }, texts.appName),
        h("div", { class: "window-buttons" },
            windowButton("minimize", texts.windowMinimize, "minimize"),
            maxButton,
            windowButton("close", texts.windowClose, "close")));
    bar.addEventListener("mousedown", (e) => {
        // The first press starts the move; the second of a double click maximises instead.
        if (e.button !== 0 || e.detail > 1) return;
        e.preventDefault();
        void send("drag");
    });
    bar.addEventListener("dblclick", (e) => {
        if (e.button === 0) void send("toggle_maximize");
    });
    for (const edge of EDGES) {
        const handle = h("div", { class: `resize-edge edge-${edge}`, "data-edge": edge, "aria-hidden": "true" });
        handle.addEventListener("mousedown", (e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            e.stopPropagation();
            void control("resize", edge).catch((error: unknown) => report(error instanceof Error ? error.message : String(error)));
        });
        bar.appendChild(handle);
    }
    void send("state");
    return bar;
}
