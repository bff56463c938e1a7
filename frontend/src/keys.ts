// One API key on a page: whether one is stored (the settings show a mask in its place, never the
// key), a field for a new one, Save, and Remove, the only control that sends an empty key. Where
// no keyring answers, the panel says that a key lasts only until Korvid quits.

import { button, field, h } from "./dom";
import { t } from "./i18n";
import { commands } from "./bindings";
import { keyIsStored, loadStorageStatus, reloadSettings, report, run, storageStatus } from "./state";

export type KeyPanel = {
    /** The value the settings show for this key: the mask when one is stored. */
    shown: string | null | undefined;
    /** Stores a new key (a non-empty text) or removes the stored one (""); true when it worked. */
    send: (key: string) => Promise<boolean>;
    /** Draws the page again after a change. */
    redraw: () => void;
};

export function keyPanel({ shown, send, redraw }: KeyPanel): HTMLElement {
    const texts = t();
    const stored = keyIsStored(shown);
    const input = h("input", { type: "password", autocomplete: "off", spellcheck: "false", value: "" });
    const save = button(texts.keySave, async () => {
        const key = input.value;
        if (key.trim() === "") {
            input.focus();
            return;
        }
        input.value = "";
        if (await send(key)) {
            // A keyring that answers may still be unable to keep the key for good.
            await loadStorageStatus();
            report(storageStatus().keys_persistent ? texts.keySaved : texts.keySavedForThisRun, false);
            redraw();
        }
    }, "small primary");
    save.dataset.role = "save-key";
    const actions = h("div", { class: "actions" }, save);
    if (stored) {
        const remove = button(texts.keyRemove, async () => {
            if (await send("")) {
                report(texts.keyRemoved, false);
                redraw();
            }
        }, "small danger");
        remove.dataset.role = "remove-key";
        actions.appendChild(remove);
    }
    input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") save.click();
    });
    return h("div", { class: "key-panel" },
        field(stored ? texts.apiKeyReplace : texts.apiKey, input),
        h("p", { class: "hint key-status", "data-stored": String(stored) }, stored ? texts.keyStored : texts.keyNotStored),
        storageStatus().keys_persistent ? null : h("p", { class: "hint warning-text key-memory", role: "note" }, texts.keyMemoryOnly),
        actions);
}

/** The key panel of a post-processing provider, as the onboarding and the settings show it. */
export function providerKeyPanel(shown: string | null | undefined, providerId: string, redraw: () => void): HTMLElement {
    return keyPanel({
        shown,
        send: async (key) => {
            const ok = (await run(commands.changePostProcessApiKeySetting(providerId, key))) !== undefined;
            await reloadSettings();
            return ok;
        },
        redraw,
    });
}
