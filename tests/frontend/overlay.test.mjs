// Page tests of the recording overlay's page in headless Chromium against the built page, with a
// recording bridge answering its commands. The viewport is the native window: 266 x 68 for the
// compact states at the bottom (50 plus the 18-pixel strip), 400 x 138 for the live card.

import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { baseSettings, distDir, openPages, pageSession, waitForCall } from "./harness.mjs";

const PAGE = "src/overlay/index.html";
const OVERLAY_COMMANDS = new Set(["get_app_settings", "korvid_toggle_mic_mute", "cancel_operation", "dismiss_overlay_notice"]);
const COMPACT = { width: 266, height: 68 };
const LARGE = { width: 400, height: 138 };
const shotDir = process.env.KORVID_SCREENSHOT_DIR;

const session = pageSession();
const everyCall = [];
after(() => {
    // Whatever a case did, the page called nothing but its four commands.
    const others = everyCall.filter((name) => !OVERLAY_COMMANDS.has(name));
    assert.deepEqual([...new Set(others)], [], "commands outside the overlay's four");
});

async function openOverlay({ viewport = COMPACT, settings = baseSettings(), answers = {}, systemLanguages } = {}) {
    const ctx = await openPages(session.browser, session.server, {
        path: PAGE,
        viewport,
        settings,
        systemLanguages,
        answers: { korvid_toggle_mic_mute: () => true, ...answers },
    });
    await ctx.page.waitForFunction(() => /pos-/.test(document.getElementById("overlay").className));
    const close = async () => {
        everyCall.push(...ctx.names());
        assert.deepEqual(ctx.problems, [], "page errors, missing files or policy violations");
        await ctx.page.close();
    };
    return { ...ctx, close };
}

// The one shape the overlay draws, or null.
function shape(page) {
    return page.evaluate(() => {
        const root = document.getElementById("overlay");
        const node = root.hidden ? null : root.querySelector(".pill, .card");
        if (!node) return null;
        return {
            kind: node.classList.contains("card") ? "card" : "pill",
            classes: [...node.classList],
            box: [node.offsetLeft, node.offsetTop, node.offsetWidth, node.offsetHeight],
            text: node.textContent,
            html: node.innerHTML,
        };
    });
}

async function waitForShape(page, predicate, what) {
    const deadline = Date.now() + 5000;
    let last = null;
    while (Date.now() < deadline) {
        last = await shape(page);
        if (last && predicate(last)) return last;
        await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`${what}: the overlay draws ${JSON.stringify(last)}`);
}

function barHeights(page) {
    return page.locator(".bar").evaluateAll((bars) => bars.map((b) => parseFloat(b.style.height)));
}

async function screenshot(page, name) {
    if (!shotDir) return;
    fs.mkdirSync(shotDir, { recursive: true });
    await page.waitForTimeout(450); // the entry animation ends
    await page.screenshot({ path: path.join(shotDir, `overlay-page-${name}.png`), omitBackground: true });
}

describe("the built overlay page", () => {
    test("has a strict content security policy and no inline script or style", () => {
        const html = fs.readFileSync(path.join(distDir, PAGE), "utf8");
        const policy = html.match(/http-equiv="Content-Security-Policy"\s+content="([^"]+)"/)?.[1] ?? "";
        const directives = Object.fromEntries(policy.split(";").map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
        assert.deepEqual(directives["default-src"], ["'none'"]);
        for (const key of ["script-src", "style-src"]) {
            assert.ok(directives[key], `${key} is set`);
            assert.ok(!directives[key].some((v) => /unsafe|\*|data:|http/.test(v)), `${key}: ${directives[key].join(" ")}`);
        }
        assert.deepEqual(directives["connect-src"], ["'none'"]);
        assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "an inline script");
        assert.doesNotMatch(html, /<style|style="/, "an inline style");
    });
});

describe("recording", () => {
    test("the pill fills its window above the strip; the bars follow mic-level; mute and cancel call their commands", async () => {
        const ctx = await openOverlay();
        const { page, calls, fire } = ctx;
        assert.equal(await shape(page), null, "nothing is drawn before the first show");
        await fire("show-overlay", "recording");
        const pill = await waitForShape(page, (s) => s.kind === "pill", "the recording pill");
        assert.deepEqual(pill.box, [0, 0, 266, 50]);
        assert.deepEqual(await barHeights(page), new Array(9).fill(3));
        assert.ok(await page.locator(".dot.arming").isVisible(), "the dot is dim until the microphone is ready");
        await fire("recording-ready", null);
        await page.locator(".dot.ready").waitFor();

        // One event moves a band a third of the way (0.3): 3 + 0.3^0.7 * 15. Bands the event
        // leaves out count as silence.
        await fire("mic-level", [1, 1, 0.5, 1]);
        const once = await barHeights(page);
        const expected = 3 + Math.pow(0.3, 0.7) * 15;
        assert.ok(Math.abs(once[0] - expected) < 0.01, `bar 0 is ${once[0]}, expected ${expected}`);
        assert.ok(once[2] < once[0]);
        assert.deepEqual(once.slice(4), [3, 3, 3, 3, 3]);
        for (let i = 0; i < 30; i++) await fire("mic-level", new Array(16).fill(1));
        const loud = await barHeights(page);
        assert.ok(loud.every((h) => h > 17.5 && h <= 18), `loud bars reach the top: ${loud}`);
        await screenshot(page, "recording");

        await page.getByRole("button", { name: "Mute microphone" }).click();
        await waitForCall(calls, "korvid_toggle_mic_mute");
        await page.getByRole("button", { name: "Unmute microphone" }).waitFor();
        assert.ok(await page.locator(".dot.muted").isVisible());
        await page.getByRole("button", { name: "Cancel" }).click();
        await waitForCall(calls, "cancel_operation");
        await ctx.close();
    });

    test("a larger pill size scales the pill with its window and keeps the strip below it at 18 pixels", async () => {
        // pill_size 150 gives a 399 x 75 pill in a window 18 pixels taller.
        const ctx = await openOverlay({ viewport: { width: 399, height: 93 }, settings: baseSettings({ korvid: { ...baseSettings().korvid, pill_size: 150 } }) });
        await ctx.fire("show-overlay", "recording");
        await waitForShape(ctx.page, (s) => s.kind === "pill", "the pill");
        await ctx.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
        const box = await ctx.page.locator(".pill").boundingBox();
        assert.deepEqual([box.x, box.y, box.width, box.height].map(Math.round), [0, 0, 399, 75]);
        await ctx.close();
    });

    test("at the top the pill starts at the window's top edge; an Arabic interface runs right to left", async () => {
        const ctx = await openOverlay({ viewport: { width: 266, height: 50 }, settings: baseSettings({ overlay_position: "top", app_language: "ar" }) });
        await ctx.fire("show-overlay", "recording");
        const pill = await waitForShape(ctx.page, (s) => s.kind === "pill", "the pill");
        assert.deepEqual(pill.box, [0, 0, 266, 50]);
        assert.equal(await ctx.page.evaluate(() => document.documentElement.dir), "rtl");
        await ctx.close();
    });
});

describe("transcribing and processing", () => {
    test("the spinner pill names the work; a model load shows only after two seconds", async () => {
        const ctx = await openOverlay();
        const { page, fire } = ctx;
        await fire("show-overlay", "transcribing");
        let pill = await waitForShape(page, (s) => s.text === "Transcribing...", "transcribing");
        assert.ok(await page.locator(".pill .spinner").isVisible());
        assert.deepEqual(pill.box, [0, 0, 266, 50]);
        await screenshot(page, "transcribing");

        // A load that ends within two seconds never shows the loading text.
        await fire("model-state-changed", { event_type: "loading_started", model_id: "small", model_name: "Small", error: null });
        await page.waitForTimeout(300);
        await fire("model-state-changed", { event_type: "loading_completed", model_id: "small", model_name: "Small", error: null });
        await page.waitForTimeout(2000);
        assert.equal((await shape(page)).text, "Transcribing...");
        await fire("model-state-changed", { event_type: "loading_started", model_id: "small", model_name: "Small", error: null });
        await waitForShape(page, (s) => s.text === "Loading model...", "loading model");
        await fire("model-state-changed", { event_type: "loading_failed", model_id: "small", model_name: "Small", error: "broken" });
        await waitForShape(page, (s) => s.text === "Transcribing...", "the load ended");

        await fire("show-overlay", "processing");
        pill = await waitForShape(page, (s) => s.text === "Processing...", "processing");
        await screenshot(page, "processing");
        await ctx.close();
    });
});

describe("notices", () => {
    test("a notice pill shows its title, takes a click as dismiss, and a new recording drops it", async () => {
        const ctx = await openOverlay();
        const { page, calls, fire } = ctx;
        await fire("overlay-notice", { code: "PasteFailed", level: "error", source: "dictation", detail: "<b>xdotool</b> failed" });
        await fire("show-overlay", "notice");
        const pill = await waitForShape(page, (s) => s.text === "!Failed to Paste Text", "the notice pill");
        assert.ok(pill.classes.includes("level-error"));
        const title = await page.locator(".notice-row .label").evaluate((l) => l.scrollWidth);
        assert.equal(pill.box[2], title + 49, "as wide as its title plus 49 pixels");
        assert.ok(pill.box[0] > 0 && pill.box[0] + pill.box[2] < 266, "centred inside the window");
        await screenshot(page, "notice");
        await page.locator(".pill.notice").click();
        await waitForCall(calls, "dismiss_overlay_notice");

        await fire("show-overlay", "recording");
        await waitForShape(page, (s) => !s.classes.includes("notice") && s.text === "", "the recording pill");
        await ctx.close();
    });

    test("on the live card a notice's detail is shown as text, never as markup", async () => {
        const ctx = await openOverlay({ viewport: LARGE });
        const { page, fire } = ctx;
        await fire("show-overlay", "streaming");
        await waitForShape(page, (s) => s.kind === "card", "the live card");
        const detail = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script> model <b>Small</b> timed out`;
        await fire("overlay-notice", { code: "PostProcessFailed", level: "warning", source: "dictation", detail });
        await fire("show-overlay", "live_notice");
        const card = await waitForShape(page, (s) => s.text.includes("Pasted Without Post-Processing"), "the notice card");
        assert.ok(card.text.includes(detail), card.text);
        assert.ok(card.classes.includes("level-warning"));
        assert.equal(await page.locator("#overlay img, #overlay script, #overlay b").count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        await screenshot(page, "live-notice");

        // Without a preferred detail the code's explanation is shown.
        await fire("overlay-notice", { code: "NoMicrophone", level: "error", source: "dictation", detail: "no device" });
        await fire("show-overlay", "live_notice");
        await waitForShape(page, (s) => s.text.includes("No audio input device was detected"), "the explanation");
        await ctx.close();
    });
});

describe("the live card", () => {
    test("live text as text with the tentative part apart, a running timer, and the working row", async () => {
        const ctx = await openOverlay({ viewport: LARGE });
        const { page, fire } = ctx;
        await fire("show-overlay", "streaming");
        await fire("recording-ready", null);
        await fire("stream-text-event", { committed: "Dear <i>team</i>, the", tentative: "numbers <u>look</u> good" });
        const card = await waitForShape(page, (s) => s.text.includes("good"), "the live text");
        assert.equal(await page.locator(".committed").textContent(), "Dear <i>team</i>, the ");
        assert.equal(await page.locator(".tentative").textContent(), "numbers <u>look</u> good");
        assert.equal(await page.locator("#overlay i, #overlay u").count(), 0);
        assert.ok(await page.locator(".caret").isVisible());
        assert.equal(card.box[2], 400);
        await page.locator(".timer", { hasText: "0:02" }).waitFor({ timeout: 4000 });
        await screenshot(page, "streaming");

        await fire("stream-phase-event", { phase: "working", kind: "transcribing" });
        await waitForShape(page, (s) => s.text.endsWith("Transcribing..."), "the working row");
        assert.equal(await page.locator(".caret").count(), 0, "no caret while working");
        await fire("stream-phase-event", { phase: "working", kind: "polishing" });
        await waitForShape(page, (s) => s.text.endsWith("Processing..."), "polishing");
        await ctx.close();
    });
});

describe("hiding", () => {
    test("a hide fades out and clears after 420 ms; a show within them keeps the content", async () => {
        const ctx = await openOverlay({ viewport: LARGE });
        const { page, fire } = ctx;
        await fire("show-overlay", "streaming");
        await fire("stream-text-event", { committed: "kept", tentative: "" });
        await waitForShape(page, (s) => s.text.includes("kept"), "the live text");

        await fire("hide-overlay", null);
        let drawn = await shape(page);
        assert.ok(drawn.classes.includes("leaving") && drawn.text.includes("kept"), "the content stays for the fade-out");
        await page.waitForTimeout(150);
        await fire("show-overlay", "streaming");
        await page.waitForTimeout(500);
        drawn = await shape(page);
        assert.ok(drawn && !drawn.classes.includes("leaving"), "visible again");

        await fire("hide-overlay", null);
        await page.waitForTimeout(600);
        assert.equal(await shape(page), null, "nothing is left once the clean-up ran");
        await ctx.close();
    });

    test("a hide right after a show wins even while the show's settings are still being read", async () => {
        let release;
        const held = new Promise((r) => (release = r));
        let reads = 0;
        const settings = baseSettings();
        const ctx = await openOverlay({ answers: { get_app_settings: () => (++reads > 1 ? held.then(() => settings) : settings) } });
        await ctx.fire("show-overlay", "recording");
        await ctx.fire("hide-overlay", null);
        release();
        await ctx.page.waitForTimeout(600);
        assert.equal(await shape(ctx.page), null);
        await ctx.close();
    });
});
