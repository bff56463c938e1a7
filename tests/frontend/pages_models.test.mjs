// Page tests of the models page: downloads and their errors, in headless Chromium against the built
// pages, with a recording bridge answering the commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { deferred, model, openPages, openSettings, pageSession, waitForCall } from "./harness.mjs";

const session = pageSession();

describe("models", () => {
    test("a download's progress bar follows the events, and cancel stops it", async () => {
        const pending = deferred();
        const { page, calls, fire, problems } = await openPages(session.browser, session.server, {
            answers: {
                get_available_models: () => [model("small"), model("large", { is_downloaded: false, size_mb: 1500 }), model("unsized", { size_mb: 0, accuracy_score: 0 })],
                download_model: () => pending.promise,
                cancel_download: () => { pending.resolve(null); return null; },
            },
        });
        await openSettings(page, "Models");
        const card = page.locator('[data-model="large"]');
        assert.match(await card.locator(".model-facts").textContent(), /1500 MB/);
        assert.doesNotMatch(await page.locator('[data-model="unsized"] .model-facts').textContent(), /\bMB\b/, "no size is shown as 0 MB");
        await page.locator('[data-model="unsized"]').getByText("Size unknown").waitFor();
        assert.deepEqual(await page.locator('[data-model="unsized"] [role=meter]').evaluateAll((m) => m.map((e) => e.getAttribute("aria-label"))), ["Speed"],
            "a score the catalogue lacks shows no empty bar");
        await card.getByRole("button", { name: "Download" }).click();
        assert.deepEqual((await waitForCall(calls, "download_model")).args, { modelId: "large" });

        await fire("model-download-progress", { model_id: "large", downloaded: 440401920, total: 1048576000, percentage: 42, bytes_per_sec: 10485760 });
        const bar = card.getByRole("progressbar");
        await page.waitForFunction(() => document.querySelector('[data-model="large"] [role=progressbar]')?.getAttribute("aria-valuenow") === "42");
        assert.equal(await bar.locator(".progress-fill").evaluate((e) => e.style.width), "42%");
        const text = await card.locator(".progress-text").textContent();
        assert.match(text, /42 %/);
        assert.match(text, /10\.0 MB\/s/, "shows the rate");
        assert.match(text, /58 s left/, "shows the time left: 580 MiB to go at 10 MiB/s");

        await fire("model-download-progress", { model_id: "large", downloaded: 943718400, total: 1048576000, percentage: 90, bytes_per_sec: 10485760 });
        await page.waitForFunction(() => document.querySelector('[data-model="large"] [role=progressbar]')?.getAttribute("aria-valuenow") === "90");
        await fire("model-download-progress", { model_id: "small", downloaded: 1, total: 2, percentage: 50, bytes_per_sec: null });
        await page.locator('[data-model="small"] [role=progressbar]').waitFor();
        assert.equal(await bar.getAttribute("aria-valuenow"), "90", "another model's events leave this card alone");

        await card.getByRole("button", { name: "Cancel" }).click();
        assert.deepEqual((await waitForCall(calls, "cancel_download")).args, { modelId: "large" });
        await fire("model-download-cancelled", "large");
        await card.getByRole("button", { name: "Download" }).waitFor();
        assert.equal(await card.getByRole("progressbar").count(), 0);
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("a failed download shows the core's error as text", async () => {
        const { page, fire } = await openPages(session.browser, session.server, {
            answers: { get_available_models: () => [model("large", { is_downloaded: false })], download_model: () => { throw { error: "No download source for model" }; } },
        });
        await openSettings(page, "Models");
        await page.locator('[data-model="large"]').getByRole("button", { name: "Download" }).click();
        await fire("model-download-failed", { error: "<i>disk full</i>", model_id: "large" });
        const error = page.locator('[data-model="large"] .error-text');
        await error.waitFor();
        assert.equal(await error.textContent(), "Download failed: <i>disk full</i>");
        assert.equal(await error.locator("i").count(), 0);
        await page.close();
    });
});
