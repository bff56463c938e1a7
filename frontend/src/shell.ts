// Listening to the plain events, whose payload types the bindings carry, and the optional shell
// services the pages use (a native file chooser, a page address for a recording, the window's title-bar actions). All of them go through
// the same bridge object the generated bindings use, `globalThis.__KORVID__`, so a test that
// replaces that object sees every call and can send every event.

import type { Event, PlainEvents, ShellBridge, UnlistenFn, WindowAction, WindowEdge } from "./bindings";

/** Services a shell may add to the bridge; the pages work without them. */
export interface ShellExtras {
    /** Opens the system's file chooser; resolves to the chosen path, or null when cancelled. */
    pickFile?(options: { title: string; filters: { name: string; extensions: string[] }[] }): Promise<string | null>;
    /** The address under which the page may load a file of the data folder (a recording). */
    assetUrl?(path: string): string;
    /** The title bar's requests to the shell for this page's window; resolves to whether it is maximised. */
    windowControl?(action: WindowAction, edge?: WindowEdge): Promise<boolean>;
}

export type { WindowAction, WindowEdge };

function bridge(): ShellBridge & ShellExtras {
    const shell = globalThis.__KORVID__ as (ShellBridge & ShellExtras) | undefined;
    if (!shell) throw new Error("The korvid shell bridge is not available in this page");
    return shell;
}

export function listenPlain<K extends keyof PlainEvents>(name: K, handler: (payload: PlainEvents[K]) => void): Promise<UnlistenFn> {
    return bridge().listen(name, (event: Event<unknown>) => handler(event.payload as PlainEvents[K]));
}

export function extras(): ShellExtras {
    const shell = bridge();
    return {
        pickFile: shell.pickFile?.bind(shell),
        assetUrl: shell.assetUrl?.bind(shell),
        windowControl: shell.windowControl?.bind(shell),
    };
}

/** The system languages the shell reports before the page's own scripts run. */
export function systemLanguages(): string[] {
    const reported = (globalThis as { __VESKO_SYSTEM_LANGUAGES__?: { languages?: unknown } }).__VESKO_SYSTEM_LANGUAGES__;
    const list = reported && Array.isArray(reported.languages) ? reported.languages : [];
    return list.filter((l): l is string => typeof l === "string");
}

/** Copies text to the clipboard; falls back to a selection copy where the async API is refused. */
export async function copyText(text: string): Promise<boolean> {
    try {
        await navigator.clipboard.writeText(text);
        return true;
    } catch {
        const area = document.createElement("textarea");
        area.value = text;
        area.setAttribute("readonly", "");
        area.className = "offscreen";
        document.body.appendChild(area);
        area.select();
        const ok = document.execCommand("copy");
        area.remove();
        return ok;
    }
}
