// Page tests of notices: shown as text, dismissed, in the tray's languages, in headless Chromium
// against the built pages, with a recording bridge answering the commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { baseSettings, deferred, openPages, pageSession, waitForCall } from "./harness.mjs";

const session = pageSession();

describe("notices", () => {
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

    test("a notice with HTML in its detail is shown as text and can be dismissed", async () => {
        const { page, calls, fire, problems } = await openPages(session.browser, session.server);
        await page.locator("nav.tabs [aria-current=page]", { hasText: "Home" }).waitFor();
        const notice = { code: "ModelLoadFailed", level: "error", source: "model", detail: `Model small: ${hostile}` };
        await fire("notices-changed", { notices: [notice], raised: notice });
        const card = page.locator("#page .notice", { hasText: "Failed to Load Model" });
        await card.waitFor();
        assert.equal(await card.locator(".detail").textContent(), `Model small: ${hostile}`);
        assert.equal(await page.locator(".notice img, .notice b").count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.match(await card.textContent(), /Korvid couldn't load this model/);
        await page.locator(".toast .notice", { hasText: "Failed to Load Model" }).waitFor();

        await card.getByRole("button", { name: "Dismiss" }).click();
        assert.deepEqual((await waitForCall(calls, "dismiss_notice")).args, { source: "model", code: "ModelLoadFailed" });
        await fire("notices-changed", { notices: [], raised: null });
        await page.locator("#page .notice").waitFor({ state: "detached" });
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("a notice's title reads as the tray's in the tray's other languages", async () => {
        const trayTitle = (tag) => JSON.parse(readFileSync(new URL(`../../src/tray_i18n/locales/${tag}.json`, import.meta.url), "utf8")).errors.modelLoadFailedTitle;
        const notice = { code: "ModelLoadFailed", level: "error", source: "model", detail: null };
        for (const [appLanguage, system, title] of [["fr", ["en-US"], trayTitle("fr")], ["", ["zh-TW"], trayTitle("zh-TW")],
            ["de", ["fr"], "Modell konnte nicht geladen werden"], ["", ["en-GB"], "Failed to Load Model"]]) {
            const { page, fire } = await openPages(session.browser, session.server, { settings: baseSettings({ app_language: appLanguage }), systemLanguages: system });
            await page.locator("nav.tabs [aria-current=page]").waitFor();
            await fire("notices-changed", { notices: [notice], raised: notice });
            await page.locator("#page .notice h3", { hasText: title }).waitFor();
            await page.close();
        }
    });

    test("an event that arrives before the answer of get_active_notices wins", async () => {
        const answer = deferred();
        const stale = { code: "PasteFailed", level: "error", source: "dictation", detail: null };
        const fresh = { code: "MicrophoneSilent", level: "error", source: "dictation", detail: null };
        const ctx = await openPages(session.browser, session.server, { answers: { get_active_notices: () => answer.promise } });
        await waitForCall(ctx.calls, "get_active_notices");
        await ctx.fire("notices-changed", { notices: [fresh], raised: fresh });
        answer.resolve([stale]);
        await ctx.page.locator("#page .notice", { hasText: "Microphone Is Silent" }).waitFor();
        assert.equal(await ctx.page.locator(".notice", { hasText: "Failed to Paste Text" }).count(), 0);
        await ctx.page.close();
    });
});
