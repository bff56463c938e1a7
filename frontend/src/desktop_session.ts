// What this desktop session allows: how the transcribe key is bound where the desktop catches
// it, and the session's capability record with the layer that serves each part. The settings
// and the onboarding show the same panels.

import { commands, type SessionDiagnostics, type SessionOverride, type ShortcutBindingInstructions } from "./bindings";
import { field, h, select } from "./dom";
import { fmt, t } from "./i18n";
import { currentSettings, setSetting } from "./state";

/** The binding text and, for every binding, its lines or the trigger the desktop gave it, into `into`. */
export function drawBindingInstructions(into: HTMLElement, i: ShortcutBindingInstructions): void {
    const texts = t();
    const steps: Record<string, string> = {
        sway: texts.bindSway, hyprland: texts.bindHyprland, kde: texts.bindKde, gnome: texts.bindGnome, x11: texts.bindX11, wayland: texts.bindWayland,
    };
    const names = currentSettings().bindings ?? {};
    // Bound through the desktop's global-shortcuts portal: the trigger it reports is the key.
    if (i.bindings.some((b) => !b.trigger_description)) {
        into.append(h("p", { class: "hint" }, fmt(steps[i.desktop] ?? texts.bindWayland, { file: i.config_file })));
    }
    for (const b of i.bindings) {
        const code = b.lines.length > 0 ? b.lines.join("\n") : b.toggle_command;
        into.append(h("div", { class: "desktop-binding-entry", "data-desktop-binding": b.id },
            h("h3", {}, names[b.id]?.name ?? b.id),
            b.trigger_description
                ? h("p", { class: "hint desktop-trigger" }, fmt(texts.boundByDesktop, { trigger: b.trigger_description }))
                : h("pre", { class: "binding-lines" }, h("code", {}, code))));
    }
}

/** Whether the desktop starts and stops a dictation on presses only: a custom shortcut, no release. */
export function togglesOnly(d: SessionDiagnostics | undefined): boolean {
    return d?.session === "wayland" && d.roads.shortcuts === "custom_shortcut";
}

/** A card that fills in the binding instructions, or removes itself when they cannot be read. */
export function bindingInstructionsCard(title: string): HTMLElement {
    const card = h("section", { class: "card desktop-binding" }, h("h2", {}, title));
    void commands.getShortcutBindingInstructions().then((i) => drawBindingInstructions(card, i)).catch(() => card.remove());
    return card;
}

function roadLabel(road: string): string {
    const texts = t();
    const labels: Record<string, string> = {
        xtest: texts.roadXtest, virtual_keyboard: texts.roadVirtualKeyboard, remote_desktop_portal: texts.roadRemoteDesktop,
        x11_selection: texts.roadX11Selection, data_control: texts.roadDataControl, ext_data_control: texts.roadExtDataControl,
        key_hook: texts.roadKeyHook, global_shortcuts_portal: texts.roadGlobalShortcuts, compositor_binding: texts.roadCompositorBinding,
        custom_shortcut: texts.roadCustomShortcut, x11_windows: texts.roadX11Windows, foreign_toplevel: texts.roadForeignToplevel,
        x11_window: texts.roadX11Window, layer_shell: texts.roadLayerShell,
    };
    return labels[road] ?? road;
}

/** What "none" means for each part. */
function noneLabel(part: keyof SessionDiagnostics["roads"]): string {
    const texts = t();
    const labels: Record<keyof SessionDiagnostics["roads"], string> = {
        typing: texts.roadNoTyping, clipboard: texts.roadNoClipboard, shortcuts: texts.roadNone,
        foreground_app: texts.roadNoForeground, overlay: texts.roadNoOverlay,
    };
    return labels[part];
}

function dl(rows: [string, string][], cls: string): HTMLElement {
    const list = h("dl", { class: cls });
    for (const [term, detail] of rows) list.append(h("dt", {}, term), h("dd", {}, detail));
    return list;
}

/** The capability record as the diagnostics panel shows it, and the session setting. */
export function sessionPanel(d: SessionDiagnostics): HTMLElement[] {
    const texts = t();
    const parts: [keyof SessionDiagnostics["roads"], string][] = [
        ["typing", texts.partTyping], ["clipboard", texts.partClipboard], ["shortcuts", texts.partShortcuts],
        ["foreground_app", texts.partForeground], ["overlay", texts.partOverlay],
    ];
    const roads = dl(parts.map(([part, label]) => [label, d.roads[part] === "none" ? noneLabel(part) : roadLabel(d.roads[part])]), "session-roads");
    const mechanisms = h("table", { class: "session-mechanisms" },
        h("thead", {}, h("tr", {}, h("th", { scope: "col" }, texts.mechanism), h("th", { scope: "col" }, texts.mechanismVersion))),
        h("tbody", {}, ...d.mechanisms.map((m) => h("tr", { "data-present": m.version !== null ? "true" : "false" },
            h("td", {}, h("code", {}, m.interface)), h("td", {}, m.version !== null ? `v${m.version}` : texts.mechanismAbsent)))));
    const setting = select<SessionOverride>([
        { value: "auto", label: texts.sessionAuto }, { value: "x11", label: texts.sessionX11 }, { value: "wayland", label: texts.sessionWayland },
    ], currentSettings().session_override ?? "auto", (v) => void setSetting("session_override", v));
    const summary = dl([
        [texts.sessionKind, d.session === "wayland" ? texts.sessionWayland : texts.sessionX11],
        [texts.sessionReason, d.reason],
        [texts.sessionDisplay, d.display === "" ? texts.sessionNoDisplay : d.display],
        [texts.sessionDesktop, d.desktop],
    ], "session-summary");
    return [
        h("section", { class: "card session-diagnostics", "data-session": d.session },
            h("h2", {}, texts.sessionTitle), summary, h("h3", {}, texts.sessionServedBy), roads,
            h("h3", {}, texts.sessionMechanisms), mechanisms,
            field(texts.sessionSetting, setting, texts.sessionSettingHint)),
    ];
}

/** What the onboarding says about a Wayland desktop: the permission dialog where the portal types. */
export function waylandNotes(d: SessionDiagnostics): HTMLElement | null {
    if (d.session !== "wayland") return null;
    const texts = t();
    const notes: string[] = [];
    if (d.roads.shortcuts !== "global_shortcuts_portal") notes.push(texts.obWaylandBindKey);
    if (d.roads.typing === "remote_desktop_portal") notes.push(texts.obWaylandPermission);
    if (d.roads.typing === "none") notes.push(texts.roadNoTyping);
    if (d.roads.clipboard === "none") notes.push(texts.obWaylandNoClipboard);
    if (d.roads.foreground_app === "none") notes.push(texts.obWaylandNoForeground);
    if (d.roads.overlay === "none") notes.push(texts.obWaylandNoOverlay);
    return h("div", { class: "wayland-notes" }, h("p", { class: "lead" }, texts.obWaylandIntro), ...notes.map((n) => h("p", { class: "hint" }, n)));
}
