// The "Check for updates" switch. A build whose update checks are locked refuses every change,
// so the switch asks first and, when locked, stays off and disabled with the reason beside it.

import { commands } from "./bindings";
import { h, toggle } from "./dom";
import { t } from "./i18n";
import { currentSettings, report, setSetting } from "./state";

export function updateChecksSwitch(): HTMLElement {
    const texts = t();
    const row = toggle(texts.updateChecks, false, (v) => {
        void setSetting("update_checks_enabled", v).then((ok) => {
            if (!ok) input.checked = currentSettings().update_checks_enabled ?? false;
        });
    });
    const input = row.querySelector("input")!;
    // Disabled until the answer: a change sent before it could be one the build refuses.
    input.disabled = true;
    row.dataset.setting = "update_checks_enabled";
    commands.isUpdateChecksLocked().then((locked) => {
        // Only a plain "not locked" makes the switch live.
        if (locked !== false) {
            const hint = h("p", { class: "hint", id: `${input.id}-hint` }, texts.updateChecksLocked);
            input.setAttribute("aria-describedby", hint.id);
            row.appendChild(hint);
            row.dataset.locked = "true";
            return;
        }
        input.checked = currentSettings().update_checks_enabled ?? false;
        input.disabled = false;
    }, (e: unknown) => report(e instanceof Error ? e.message : String(e)));
    return row;
}
