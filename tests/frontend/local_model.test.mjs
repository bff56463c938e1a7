// Page tests of the local clean-up model panel and the update switch in headless Chromium,
// against the built pages with the recording bridge answering from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { baseSettings, deferred, openPages, pageSession, waitForCall } from "./harness.mjs";

const SIZE = 2497281120;
const MIB = 1048576;

const session = pageSession();

function status(overrides = {}) {
    return { model_name: "Qwen3 4B Instruct", size_bytes: SIZE, downloaded: false, downloading: false, downloaded_bytes: 0, running: false, gpu: null, ...overrides };
}

function localSettings(overrides = {}) {
    const settings = baseSettings(overrides);
    settings.post_process_provider_id = "korvid_local";
    settings.post_process_providers = [{ id: "korvid_local", label: "Lokal (auf diesem PC)", base_url: "", allow_base_url_edit: false }, ...settings.post_process_providers];
    return settings;
}

/** Opens the post-processing settings; gives back the page context and the panel. */
async function openPanel(answers, settings = localSettings()) {
    const ctx = await openPages(session.browser, session.server, { answers, settings });
    await ctx.page.getByRole("button", { name: "Settings" }).click();
    await ctx.page.getByRole("button", { name: "API", exact: true }).click();
    const panel = ctx.page.locator(".local-model");
    await panel.waitFor();
    return { ...ctx, panel, body: panel.locator(".local-model-body") };
}

async function waitForState(body, state, text) {
    await body.and(body.page().locator(`[data-state="${state}"]`)).waitFor();
    if (text) assert.equal(await body.locator(".local-model-state").textContent(), text);
}

const count = (calls, name) => calls.filter((c) => c.command === name).length;

describe("local model panel", () => {
    test("downloads through the events, stops on cancel, resumes and ends downloaded", async () => {
        let current = status();
        let download = deferred();
        const ctx = await openPanel({
            korvid_local_llm_status: () => current,
            korvid_local_llm_download: () => download.promise,
        });
        const { page, calls, fire, panel, body, problems } = ctx;
        // The rate comes from the page's clock: it moves only when the test says so.
        await page.clock.install();
        await page.clock.pauseAt(Date.now() + 60000);
        await waitForState(body, "absent", "Not downloaded");
        assert.equal(await body.locator(".local-model-facts").textContent(), "Qwen3 4B Instruct · 2.3 GB");
        assert.equal(await page.getByRole("textbox", { name: "Base URL" }).count(), 0, "no cloud fields for the local provider");

        await panel.getByRole("button", { name: "Download" }).click();
        assert.deepEqual(await waitForCall(calls, "korvid_local_llm_download"), { command: "korvid_local_llm_download" });
        await panel.getByRole("button", { name: "Cancel" }).waitFor();
        assert.equal(await panel.getByRole("button", { name: "Delete" }).count(), 0, "no delete while the download runs");

        await panel.getByRole("button", { name: "Cancel" }).focus();
        // Four events a second, 10 MiB per second: the rate is the mean over the last seconds.
        const start = 600 * MIB;
        for (let i = 0; i <= 8; i += 1) {
            await fire("korvid-local-llm-progress", { downloaded: start + i * 2.5 * MIB, total: SIZE });
            await page.clock.runFor(250);
        }
        const done = start + 20 * MIB;
        const bar = panel.getByRole("progressbar");
        assert.equal(await bar.getAttribute("aria-valuenow"), String(Math.round((done * 100) / SIZE)));
        const text = await panel.locator(".progress-text").textContent();
        assert.match(text, /^26 % · 620\.0 MB of 2\.3 GB · 10\.0 MB\/s · 3 min left$/);

        // A failed piece attempt takes bytes back: no negative rate, and none until time passed.
        await fire("korvid-local-llm-progress", { downloaded: done - 8 * MIB, total: SIZE });
        assert.doesNotMatch(await panel.locator(".progress-text").textContent(), /MB\/s|left/);

        // The events swap the bar alone: the focused button keeps its focus and takes Enter.
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
        await page.keyboard.press("Enter");
        await waitForCall(calls, "korvid_local_llm_cancel");
        const stopping = panel.getByRole("button", { name: "Stopping…" });
        assert.equal(await stopping.isDisabled(), true);
        // The core ends the download: the changed event comes before the command's rejection.
        current = status({ downloaded_bytes: 36 * 16 * MIB });
        await fire("korvid-local-llm-changed", null);
        download.reject({ error: "abgebrochen" });
        await waitForState(body, "partial", "Partly downloaded: 576.0 MB of 2.3 GB. The download resumes where it stopped.");
        await body.locator(".hint", { hasText: "Download stopped." }).waitFor();
        assert.equal(await body.locator(".error-text").count(), 0, "a cancel the user asked for is no failure");
        assert.equal(await bar.count(), 0);

        download = deferred();
        await panel.getByRole("button", { name: "Resume download" }).click();
        await waitForCall(calls, "korvid_local_llm_download", () => count(calls, "korvid_local_llm_download") === 2);
        await fire("korvid-local-llm-progress", { downloaded: SIZE, total: SIZE });
        await panel.locator(".progress-text", { hasText: "Verifying…" }).waitFor();
        assert.equal(await body.locator(".hint", { hasText: "Download stopped." }).count(), 0, "the old note is gone");

        current = status({ downloaded: true, downloaded_bytes: SIZE });
        await fire("korvid-local-llm-changed", null);
        download.resolve(null);
        await waitForState(body, "downloaded", "Downloaded, not running");
        assert.deepEqual(await panel.getByRole("button").allTextContents(), ["Delete"]);
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("a failed download shows the core's text as text, also when the panel is drawn again", async () => {
        const ctx = await openPanel({
            korvid_local_llm_status: () => status({ downloaded_bytes: 16 * MIB }),
            korvid_local_llm_download: () => { throw { error: "Stück 17: <b>zu langsam</b>" }; },
        });
        const { page, panel, body } = ctx;
        await waitForState(body, "partial");
        await panel.getByRole("button", { name: "Resume download" }).click();
        const error = body.locator(".error-text");
        await error.waitFor();
        assert.equal(await error.textContent(), "Download failed: Stück 17: <b>zu langsam</b>");
        assert.equal(await body.locator("b").count(), 0);

        await page.getByRole("button", { name: "Pasting" }).click();
        await page.getByRole("button", { name: "API", exact: true }).click();
        await page.locator(".local-model .error-text", { hasText: "zu langsam" }).waitFor();

        await page.getByRole("combobox", { name: "Provider" }).selectOption("openai");
        await page.getByRole("textbox", { name: "Base URL" }).waitFor();
        assert.equal(await page.locator(".local-model").count(), 0, "the panel belongs to the local provider");
        assert.deepEqual(ctx.problems, []);
        await page.close();
    });

    test("delete asks first; a refused delete shows the core's text; a done one shows the model gone", async () => {
        let current = status({ downloaded: true, downloaded_bytes: SIZE, running: true, gpu: true });
        let refuse = true;
        const { page, calls, fire, panel, body, problems } = await openPanel({
            korvid_local_llm_status: () => current,
            korvid_local_llm_delete: () => {
                if (refuse) throw { error: "Permission denied" };
                current = status();
                return null;
            },
        });
        await waitForState(body, "running", "Running on the graphics card (GPU)");
        assert.equal(await panel.getByRole("button", { name: "Download" }).count(), 0);

        const answer = (accept) => page.once("dialog", (d) => {
            assert.equal(d.message(), "Delete the local model “Qwen3 4B Instruct” and any partial download from this computer?");
            void (accept ? d.accept() : d.dismiss());
        });
        answer(false);
        await panel.getByRole("button", { name: "Delete" }).click();
        await page.waitForTimeout(200);
        assert.equal(count(calls, "korvid_local_llm_delete"), 0, "a dismissed question deletes nothing");

        answer(true);
        await panel.getByRole("button", { name: "Delete" }).click();
        await body.locator(".error-text", { hasText: "Could not delete the model: Permission denied" }).waitFor();
        await waitForState(body, "running");

        refuse = false;
        answer(true);
        await panel.getByRole("button", { name: "Delete" }).click();
        await fire("korvid-local-llm-changed", null);
        await waitForState(body, "absent", "Not downloaded");
        assert.equal(await body.locator(".error-text").count(), 0);
        await panel.getByRole("button", { name: "Download" }).waitFor();
        assert.equal(count(calls, "korvid_local_llm_delete"), 2);
        assert.deepEqual(problems, []);
        await page.close();
    });
});

describe("update switch", () => {
    for (const { locked, stored, checked, disabled } of [
        { locked: true, stored: true, checked: false, disabled: true },
        { locked: false, stored: true, checked: true, disabled: false },
    ]) {
        test(`${locked ? "locked: off and disabled with the reason" : "not locked: a live switch"}`, async () => {
            const { page, calls, problems } = await openPages(session.browser, session.server, {
                settings: baseSettings({ update_checks_enabled: stored }),
                answers: { is_update_checks_locked: () => locked },
            });
            await page.getByRole("button", { name: "Settings" }).click();
            await page.getByRole("button", { name: "History and system" }).click();
            const row = page.locator("[data-setting=update_checks_enabled]");
            const box = page.getByRole("switch", { name: "Check for updates" });
            await page.waitForFunction((d) => document.querySelector("[data-setting=update_checks_enabled] input")?.disabled === d, disabled);
            await waitForCall(calls, "is_update_checks_locked");
            assert.equal(await box.isChecked(), checked);
            const reason = row.locator(".hint");
            if (locked) {
                assert.equal(await reason.textContent(), "Turned off by this installation's system configuration.");
                assert.equal(await box.getAttribute("aria-describedby"), await reason.getAttribute("id"));
                await box.click({ force: true });
                await page.waitForTimeout(200);
                assert.equal(count(calls, "change_update_checks_setting"), 0);
                assert.equal(await box.isChecked(), false);
            } else {
                assert.equal(await reason.count(), 0);
                await box.click();
                assert.deepEqual((await waitForCall(calls, "change_update_checks_setting")).args, { enabled: false });
            }
            assert.deepEqual(problems, []);
            await page.close();
        });
    }
});
