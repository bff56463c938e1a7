// Builds DOM nodes. Text always goes in as a text node, never as markup, so whatever the core
// or the user wrote (notice details, file names, transcripts) is shown as written.

type Child = Node | string | null | undefined | false;
type Attrs = { [name: string]: string | number | boolean | null | undefined | EventListener };

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Attrs = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
    const el = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) {
        if (value === null || value === undefined || value === false) continue;
        if (name.startsWith("on") && typeof value === "function") {
            el.addEventListener(name.slice(2), value as EventListener);
        } else if (name === "class") {
            el.className = String(value);
        } else if (name === "value" && "value" in el) {
            (el as HTMLInputElement).value = String(value);
        } else if (name === "checked" && "checked" in el) {
            (el as HTMLInputElement).checked = Boolean(value);
        } else {
            el.setAttribute(name, value === true ? "" : String(value));
        }
    }
    append(el, ...children);
    return el;
}

export function append(parent: Node, ...children: Child[]): void {
    for (const child of children) {
        if (child === null || child === undefined || child === false) continue;
        parent.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    }
}

export function clear(el: Node): void {
    while (el.firstChild) el.removeChild(el.firstChild);
}

let idCounter = 0;
export function uid(prefix: string): string {
    idCounter += 1;
    return `${prefix}-${idCounter}`;
}

/** A labelled row: the label points at the control for screen readers and clicks. */
export function field(label: string, control: HTMLElement, hint?: string): HTMLElement {
    if (!control.id) control.id = uid("f");
    const hintEl = hint ? h("p", { class: "hint", id: `${control.id}-hint` }, hint) : null;
    if (hintEl) control.setAttribute("aria-describedby", hintEl.id);
    return h("div", { class: "field" }, h("label", { for: control.id }, label), control, hintEl);
}

export function toggle(label: string, checked: boolean, onChange: (value: boolean) => void, hint?: string): HTMLElement {
    const input = h("input", { type: "checkbox", role: "switch", checked });
    input.addEventListener("change", () => onChange(input.checked));
    const id = uid("t");
    input.id = id;
    const hintEl = hint ? h("p", { class: "hint", id: `${id}-hint` }, hint) : null;
    if (hintEl) input.setAttribute("aria-describedby", hintEl.id);
    return h("div", { class: "field toggle" }, input, h("label", { for: id }, label), hintEl);
}

export function select<T extends string>(options: readonly { value: T; label: string }[], current: T | null | undefined, onChange: (value: T) => void): HTMLSelectElement {
    const el = h("select");
    for (const option of options) {
        const opt = h("option", { value: option.value }, option.label);
        if (option.value === current) opt.selected = true;
        el.appendChild(opt);
    }
    el.addEventListener("change", () => onChange(el.value as T));
    return el;
}

export function button(label: string, onClick: () => void, cls = ""): HTMLButtonElement {
    const el = h("button", { type: "button", class: cls }, label);
    el.addEventListener("click", onClick);
    return el;
}

export function formatBytes(bytes: number): string {
    const units = ["B", "KB", "MB", "GB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024;
        unit += 1;
    }
    return `${value.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
}
