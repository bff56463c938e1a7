// Page tests of stored API keys, in headless Chromium against the built pages, with a recording
// bridge answering the commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { baseSettings, openPages, openSettings, pageSession, STORED_KEY_MASK, waitForCall } from "./harness.mjs";

const session = pageSession();

describe("api keys", () => {
    test("a stored key shows as stored, is replaced or removed, and Remove alone sends an empty key", async () => {
        const settings = baseSettings();
        settings.post_process_api_keys.openai = STORED_KEY_MASK;
        settings.korvid.cloud_asr_api_key = STORED_KEY_MASK;
        const { page, calls, problems } = await openPages(session.browser, session.server, {
            settings,
            answers: {
                change_post_process_api_key_setting: ({ providerId, apiKey }) => { settings.post_process_api_keys[providerId] = apiKey === "" ? "" : STORED_KEY_MASK; return null; },
                update_korvid_settings: ({ korvid }) => { settings.korvid = { ...korvid, cloud_asr_api_key: korvid.cloud_asr_api_key === "" ? "" : STORED_KEY_MASK }; return null; },
            },
        });
        // Both keys the page has: the provider's (API) and the cloud recognition's (profile).
        const panels = [
            { group: "API", command: "change_post_process_api_key_setting", sent: (c) => c.args.apiKey },
            { group: "Dictation profile", command: "update_korvid_settings", sent: (c) => c.args.korvid.cloud_asr_api_key },
        ];
        for (const p of panels) {
            await openSettings(page, p.group);
            const panel = page.locator(".key-panel");
            await panel.locator(".key-status[data-stored=true]", { hasText: "A key is stored." }).waitFor();
            assert.equal(await panel.getByLabel("New API key").inputValue(), "", `${p.group}: the mask is never put into the field`);
            const before = calls.filter((c) => c.command === p.command).length;
            await panel.getByRole("button", { name: "Save key" }).click();
            assert.equal(calls.filter((c) => c.command === p.command).length, before, `${p.group}: an empty field sends nothing`);
            await panel.getByLabel("New API key").fill("sk-new");
            await panel.getByRole("button", { name: "Save key" }).click();
            assert.equal(p.sent(await waitForCall(calls, p.command, (c) => p.sent(c) === "sk-new")), "sk-new");
            await page.locator(".key-panel").getByRole("button", { name: "Remove key" }).click();
            assert.equal(p.sent(await waitForCall(calls, p.command, (c) => p.sent(c) === "")), "", `${p.group}: Remove sends the empty key`);
            await page.locator(".key-panel .key-status[data-stored=false]", { hasText: "No key stored." }).waitFor();
            assert.equal(await page.locator(".key-panel").getByRole("button", { name: "Remove key" }).count(), 0);
            assert.equal(await page.locator(".key-memory").count(), 0, "a keyring holds the keys");
        }
        assert.equal((await page.content()).includes("sk-new"), false);
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("a key the keyring could not keep for good is reported on the page as kept until Korvid quits", async () => {
        // The keyring answers at the start, and then keeps the key in memory only.
        let persistent = true;
        const settings = baseSettings();
        const { page } = await openPages(session.browser, session.server, {
            settings,
            answers: {
                korvid_storage_status: () => ({ keys_persistent: persistent, settings_kept_as: null }),
                change_post_process_api_key_setting: ({ providerId }) => { persistent = false; settings.post_process_api_keys[providerId] = STORED_KEY_MASK; return null; },
            },
        });
        await openSettings(page, "API");
        assert.equal(await page.locator(".key-memory").count(), 0, "nothing is said before a key is saved");
        await page.locator(".key-panel").getByLabel("API key", { exact: true }).fill("sk-session");
        await page.locator(".key-panel").getByRole("button", { name: "Save key" }).click();
        await page.locator(".status", { hasText: "Key kept until Korvid quits." }).waitFor();
        await page.locator(".key-memory", { hasText: "kept only until Korvid quits" }).waitFor();
        await page.close();
    });

    test("without a keyring the page says a key lasts only until Korvid quits", async () => {
        for (const [language, text] of [["en", "kept only until Korvid quits"], ["de", "bleibt nur, bis Korvid beendet wird"]]) {
            const { page } = await openPages(session.browser, session.server, {
                settings: baseSettings({ app_language: language }),
                answers: { korvid_storage_status: () => ({ keys_persistent: false, settings_kept_as: null }) },
            });
            await page.locator("nav.tabs button").last().click();
            await page.locator(".subnav").getByRole("button", { name: "API", exact: true }).click();
            await page.locator(".key-memory", { hasText: text }).waitFor();
            await page.close();
        }
    });
});
