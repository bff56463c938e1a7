// Page tests of the main window in headless Chromium against the built pages, with a
// recording bridge answering the commands from fixtures.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { baseSettings, launchBrowser, model, openPages, startServer, waitForCall } from "./harness.mjs";

let browser;
let server;
before(async () => {
    server = await startServer();
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
    await server?.close();
});

function deferred() {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    return { promise, resolve };
}

describe("onboarding", () => {
    test("runs to its end with the commands in order, then shows the main window", async () => {
        const settings = baseSettings({ onboarding_completed: false, selected_model: "" });
        let downloaded = false;
        let selected = "";
        const ctx = await openPages(browser, server, {
            settings,
            answers: {
                get_available_models: () => [
                    model("hub-first", { is_downloaded: false, is_recommended: true, source: { HuggingFace: { repo_id: "org/hub-first", revision: "main" } } }),
                    model("small", { is_downloaded: downloaded, is_recommended: true }), model("large", { is_downloaded: false })],
                get_current_model: () => selected,
                download_model: () => { downloaded = true; return null; },
                set_active_model: ({ modelId }) => { selected = modelId; return null; },
                complete_onboarding: () => { settings.onboarding_completed = true; return null; },
            },
        });
        const { page, calls, fire } = ctx;
        const next = page.locator("[data-role=next]");
        await page.getByRole("heading", { name: "Choose a speech model" }).waitFor();
        assert.equal(await next.isDisabled(), true, "no model is ready yet");
        // What downloads as a file comes before the catalogue's hub models.
        assert.deepEqual(await page.locator("article.model[data-model]").evaluateAll((cards) => cards.map((c) => c.dataset.model)),
            ["small", "large", "hub-first"]);

        await page.locator('[data-model="small"] button', { hasText: "Download" }).click();
        await fire("model-download-complete", "small");
        await page.locator('[data-model="small"] button', { hasText: "Use" }).click();
        await page.locator('[data-model="small"] .badge', { hasText: "In use" }).waitFor();
        await page.getByRole("combobox", { name: "Language you dictate in" }).selectOption("de");
        await waitForCall(calls, "change_spoken_languages_setting");
        await next.click();

        await page.getByRole("heading", { name: "Choose your microphone" }).waitFor();
        await page.getByRole("combobox", { name: "Microphone" }).selectOption("USB Mic");
        await waitForCall(calls, "set_selected_microphone");
        await next.click();

        await page.getByRole("heading", { name: "Your dictation shortcut" }).waitFor();
        assert.equal(await page.locator(".shortcut kbd").allTextContents().then((k) => k.join("+")), "Ctrl+Space");
        await next.click();

        await page.getByRole("heading", { name: "Try a dictation" }).waitFor();
        await fire("recording-state-event", { phase: "started" });
        await page.locator(".try-status", { hasText: "Listening" }).waitFor();
        await fire("mic-level", new Array(16).fill(0.9));
        assert.ok(Number(await page.getByRole("img", { name: "Level" }).getAttribute("data-level")) > 0.3, "the meter follows mic-level while a recording runs");
        await fire("recording-state-event", { phase: "stopped" });
        await fire("transcription-complete-event", { outcome: "typed", audio_seconds: 2.5, wait_seconds: 0.4 });
        await page.locator(".try-status", { hasText: "2.5 s of speech" }).waitFor();
        await next.click();

        await page.getByRole("heading", { name: "All set" }).waitFor();
        await next.click();
        await page.locator("nav.tabs [aria-current=page]", { hasText: "Home" }).waitFor();

        const order = calls.map((c) => c.command).filter((n) => [
            "download_model", "set_active_model", "change_selected_language_setting", "change_spoken_languages_setting",
            "initialize_input_injection", "initialize_shortcuts", "set_selected_microphone", "complete_onboarding",
        ].includes(n));
        assert.deepEqual(order, [
            "download_model", "set_active_model", "change_selected_language_setting", "change_spoken_languages_setting",
            "initialize_input_injection", "initialize_shortcuts", "set_selected_microphone", "complete_onboarding",
        ]);
        assert.deepEqual(calls.find((c) => c.command === "download_model").args, { modelId: "small" });
        assert.deepEqual(calls.find((c) => c.command === "set_selected_microphone").args, { deviceName: "USB Mic" });
        assert.deepEqual(calls.find((c) => c.command === "change_spoken_languages_setting").args, { languages: ["de"] });
        assert.deepEqual(calls.find((c) => c.command === "complete_onboarding"), { command: "complete_onboarding" }, "invoked without an argument object");
        assert.equal(calls.filter((c) => c.command === "initialize_shortcuts").length, 1, "the main window does not start shortcuts twice");
        assert.deepEqual(ctx.problems, []);
        await page.close();
    });

    test("a later start skips onboarding and starts input injection, then shortcuts", async () => {
        const { page, calls, names, problems } = await openPages(browser, server);
        await page.locator("nav.tabs [aria-current=page]", { hasText: "Home" }).waitFor();
        await waitForCall(calls, "initialize_shortcuts");
        const n = names();
        assert.ok(n.indexOf("initialize_input_injection") < n.indexOf("initialize_shortcuts"));
        assert.equal(n.includes("complete_onboarding"), false);
        assert.deepEqual(problems, []);
        await page.close();
    });
});

describe("models", () => {
    test("a download's progress bar follows the events, and cancel stops it", async () => {
        const pending = deferred();
        const { page, calls, fire, problems } = await openPages(browser, server, {
            answers: {
                get_available_models: () => [model("small"), model("large", { is_downloaded: false, size_mb: 1500 }), model("unsized", { size_mb: 0, accuracy_score: 0 })],
                download_model: () => pending.promise,
                cancel_download: () => { pending.resolve(null); return null; },
            },
        });
        await page.getByRole("button", { name: "Models" }).click();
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
        const { page, fire } = await openPages(browser, server, {
            answers: { get_available_models: () => [model("large", { is_downloaded: false })], download_model: () => { throw { error: "No download source for model" }; } },
        });
        await page.getByRole("button", { name: "Models" }).click();
        await page.locator('[data-model="large"]').getByRole("button", { name: "Download" }).click();
        await fire("model-download-failed", { error: "<i>disk full</i>", model_id: "large" });
        const error = page.locator('[data-model="large"] .error-text');
        await error.waitFor();
        assert.equal(await error.textContent(), "Download failed: <i>disk full</i>");
        assert.equal(await error.locator("i").count(), 0);
        await page.close();
    });
});

describe("settings", () => {
    test("changed settings send their commands with camelCase arguments", async () => {
        const { page, calls, problems } = await openPages(browser, server);
        await page.getByRole("button", { name: "Settings" }).click();

        await page.getByRole("button", { name: "Pasting" }).click();
        await page.getByRole("combobox", { name: "Paste method" }).selectOption("direct");
        assert.deepEqual((await waitForCall(calls, "change_paste_method_setting")).args, { method: "direct" });
        await page.getByRole("spinbutton", { name: "Delay before pasting (ms)" }).fill("120");
        await page.getByRole("spinbutton", { name: "Delay before pasting (ms)" }).press("Tab");
        assert.deepEqual((await waitForCall(calls, "change_paste_delay_ms_setting")).args, { ms: 120 });

        await page.getByRole("button", { name: "Post-processing" }).click();
        await page.getByRole("combobox", { name: "Provider" }).selectOption("custom");
        assert.deepEqual((await waitForCall(calls, "set_post_process_provider")).args, { providerId: "custom" });
        await page.getByRole("textbox", { name: "Base URL" }).fill("http://127.0.0.1:8080/v1");
        await page.getByRole("textbox", { name: "Base URL" }).press("Tab");
        assert.deepEqual((await waitForCall(calls, "change_post_process_base_url_setting")).args, { providerId: "custom", baseUrl: "http://127.0.0.1:8080/v1" });
        await page.getByRole("combobox", { name: "API format" }).selectOption("anthropic");
        assert.deepEqual((await waitForCall(calls, "change_post_process_api_format_setting")).args, { providerId: "custom", apiFormat: "anthropic" });
        await page.getByLabel("API key", { exact: true }).fill("sk-secret-123");
        await page.getByRole("button", { name: "Save key" }).click();
        assert.deepEqual((await waitForCall(calls, "change_post_process_api_key_setting")).args, { providerId: "custom", apiKey: "sk-secret-123" });
        assert.equal(await page.getByLabel("API key", { exact: true }).inputValue(), "", "the key is not shown back");
        assert.equal((await page.content()).includes("sk-secret-123"), false);
        const before = calls.filter((c) => c.command === "change_post_process_api_key_setting").length;
        await page.getByRole("button", { name: "Save key" }).click();
        await page.waitForTimeout(200);
        assert.equal(calls.filter((c) => c.command === "change_post_process_api_key_setting").length, before, "an empty field keeps the stored key");
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("a microphone environment sends its preset values with the whole profile", async () => {
        const settings = baseSettings();
        settings.korvid.cloud_asr_api_key = "stored-cloud-key";
        const { page, calls } = await openPages(browser, server, { settings });
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("button", { name: "Microphone and sound" }).click();
        await page.locator("[data-setting=mic_environment]").selectOption("cafe");
        const call = await waitForCall(calls, "update_korvid_settings");
        assert.deepEqual(Object.keys(call.args), ["korvid"]);
        const k = call.args.korvid;
        assert.deepEqual([k.mic_environment, k.mic_sensitivity, k.noise_filter_strength, k.voice_focus], ["cafe", 25, 90, 70]);
        assert.equal(k.cloud_asr_api_key, "", "a stored key is never sent back");
        assert.equal(k.cleanup_level, "light", "the rest of the profile travels unchanged");
        await page.close();
    });

    test("two edits of the same text block both stay, and its lines with them", async () => {
        const settings = baseSettings();
        settings.korvid.snippets = [{ trigger: "mfg", expansion: "Mit freundlichen Grüßen\nJörg" }, { trigger: "adr", expansion: "Hauptstraße 1" }];
        const { page, calls, problems } = await openPages(browser, server, {
            settings,
            answers: { update_korvid_settings: ({ korvid }) => { settings.korvid = { ...korvid, cloud_asr_api_key: "" }; return null; } },
        });
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("button", { name: "Dictation profile" }).click();
        const first = page.locator(".pairs").first().locator(".pair").first();
        assert.equal(await first.getByRole("textbox", { name: "Insert" }).inputValue(), "Mit freundlichen Grüßen\nJörg");
        await first.getByRole("textbox", { name: "When I say" }).fill("mfg2");
        await first.getByRole("textbox", { name: "When I say" }).blur();
        await waitForCall(calls, "update_korvid_settings");
        await first.getByRole("textbox", { name: "Insert" }).fill("Viele Grüße\nJörg");
        await first.getByRole("textbox", { name: "Insert" }).blur();
        const second = await waitForCall(calls, "update_korvid_settings", (c) => c.args.korvid.snippets[0].expansion.startsWith("Viele"));
        assert.deepEqual(second.args.korvid.snippets, [{ trigger: "mfg2", expansion: "Viele Grüße\nJörg" }, { trigger: "adr", expansion: "Hauptstraße 1" }]);
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("a shortcut is recorded from the keyboard with every binding suspended meanwhile", async () => {
        const { page, calls, names } = await openPages(browser, server, {
            answers: {
                change_binding: ({ id, binding }) => ({ success: true, error: null, binding: { id, name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: binding } }),
            },
        });
        await page.getByRole("button", { name: "Settings" }).click();
        const row = page.locator('[data-binding="transcribe"]');
        await row.getByRole("button", { name: "Change" }).click();
        await row.locator(".recording").waitFor();
        await page.keyboard.press("Control+Shift+KeyK");
        assert.deepEqual((await waitForCall(calls, "change_binding")).args, { id: "transcribe", binding: "ctrl+shift+k" });
        await page.waitForFunction(() => document.querySelector('[data-binding="transcribe"] .keys')?.textContent === "Ctrl + Shift + K");
        const n = names().filter((c) => ["suspend_all_bindings", "resume_all_bindings", "change_binding"].includes(c));
        assert.deepEqual(n, ["suspend_all_bindings", "resume_all_bindings", "change_binding"]);
        await page.close();
    });

    test("the shortcuts section shows how this desktop binds the key, as text", async () => {
        const sway = { desktop: "sway", config_file: "~/.config/sway/config", toggle_command: "/usr/bin/korvid --toggle-transcription",
            lines: ["bindsym --no-repeat Ctrl+space exec /usr/bin/korvid --start-transcription", "bindsym --release Ctrl+space exec /usr/bin/korvid --stop-transcription"] };
        const gnome = { desktop: "gnome", config_file: "", lines: [], toggle_command: "'/opt/<b>x</b>/korvid' --toggle-transcription" };
        for (const [instructions, steps, code] of [
            [sway, /Add these lines to ~\/\.config\/sway\/config and reload sway/, sway.lines.join("\n")],
            [gnome, /Custom Shortcuts, add a shortcut with this command/, gnome.toggle_command],
        ]) {
            const { page, problems } = await openPages(browser, server, { answers: { get_shortcut_binding_instructions: () => instructions } });
            await page.getByRole("button", { name: "Settings" }).click();
            const card = page.locator("section.card", { has: page.getByRole("heading", { name: "Binding on this desktop" }) });
            await card.locator("pre code").waitFor();
            assert.match(await card.locator(".hint").textContent(), steps);
            assert.equal(await card.locator("pre code").textContent(), code);
            assert.equal(await card.locator("pre b").count(), 0);
            if (instructions.desktop === "sway" && process.env.KORVID_SCREENSHOT_DIR) {
                mkdirSync(process.env.KORVID_SCREENSHOT_DIR, { recursive: true });
                await page.screenshot({ path: path.join(process.env.KORVID_SCREENSHOT_DIR, "settings-shortcuts-sway.png"), fullPage: true });
            }
            assert.deepEqual(problems, []);
            await page.close();
        }
    });

    test("the pages are usable from the keyboard, with a visible focus", async () => {
        const { page } = await openPages(browser, server);
        await page.locator("nav.tabs [aria-current=page]").waitFor();
        let focused = "";
        for (let i = 0; i < 6 && focused !== "Settings"; i += 1) {
            await page.keyboard.press("Tab");
            focused = await page.evaluate(() => document.activeElement?.textContent ?? "");
        }
        assert.equal(focused, "Settings");
        const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
        assert.equal(outline, "solid", "the focused control is outlined");
        await page.keyboard.press("Enter");
        await page.locator("nav.tabs [aria-current=page]", { hasText: "Settings" }).waitFor();
        await page.close();
    });

    test("the texts follow app_language, then the system languages", async () => {
        for (const [appLanguage, system, heading] of [["de-DE", ["en-US"], "Heute"], ["", ["de-AT", "en"], "Heute"], ["fr", ["de"], "Today"], ["", ["en-GB"], "Today"]]) {
            const { page } = await openPages(browser, server, { settings: baseSettings({ app_language: appLanguage }), systemLanguages: system });
            await page.getByRole("heading", { name: heading }).waitFor();
            await page.close();
        }
        // The core's own shortcuts and the keys read in the page's language too.
        const { page } = await openPages(browser, server, { settings: baseSettings({ app_language: "de" }) });
        await page.getByRole("button", { name: "Einstellungen" }).click();
        const row = page.locator('[data-binding="transcribe"]');
        await row.getByText("Diktieren", { exact: true }).waitFor();
        assert.equal(await row.locator(".keys").textContent(), "Strg + Leertaste");
        await page.close();
    });
});

describe("notices", () => {
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

    test("a notice with HTML in its detail is shown as text and can be dismissed", async () => {
        const { page, calls, fire, problems } = await openPages(browser, server);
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
            const { page, fire } = await openPages(browser, server, { settings: baseSettings({ app_language: appLanguage }), systemLanguages: system });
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
        const ctx = await openPages(browser, server, { answers: { get_active_notices: () => answer.promise } });
        await waitForCall(ctx.calls, "get_active_notices");
        await ctx.fire("notices-changed", { notices: [fresh], raised: fresh });
        answer.resolve([stale]);
        await ctx.page.locator("#page .notice", { hasText: "Microphone Is Silent" }).waitFor();
        assert.equal(await ctx.page.locator(".notice", { hasText: "Failed to Paste Text" }).count(), 0);
        await ctx.page.close();
    });
});

describe("history", () => {
    const entries = Array.from({ length: 70 }, (_, i) => {
        const id = 70 - i;
        return {
            id, file_name: `korvid-${id}.wav`, timestamp: 1765000000 + id * 60, saved: false, title: `Entry ${id}`,
            transcription_text: `Dictation number ${id} <script>window.__pwned=1</script>`, post_processed_text: null, post_process_prompt: null,
            post_process_requested: false, source_name: null, language: "en", language_source: "selected",
        };
    });
    const pages = ({ cursor, limit }) => {
        const start = cursor === null ? 0 : entries.findIndex((e) => e.id === cursor) + 1;
        const slice = entries.slice(start, start + limit);
        return { entries: slice, has_more: start + limit < entries.length };
    };

    test("pages by 30 with the last id as the cursor", async () => {
        const { page, calls, fire, problems } = await openPages(browser, server, { answers: { get_history_entries: pages } });
        await page.getByRole("button", { name: "History" }).first().click();
        const items = page.locator("#page .history-list:not(.compact) .entry");
        await page.waitForFunction(() => document.querySelectorAll("#page .entry").length === 30);
        const more = page.getByRole("button", { name: "Load more" });
        await more.click();
        await page.waitForFunction(() => document.querySelectorAll("#page .entry").length === 60);
        await more.click();
        await page.waitForFunction(() => document.querySelectorAll("#page .entry").length === 70);
        assert.equal(await more.isHidden(), true, "no further page");
        const asked = calls.filter((c) => c.command === "get_history_entries").slice(-3).map((c) => c.args);
        assert.deepEqual(asked, [{ cursor: null, limit: 30 }, { cursor: 41, limit: 30 }, { cursor: 11, limit: 30 }]);
        assert.equal(await items.first().locator(".entry-text").textContent(), "Dictation number 70 <script>window.__pwned=1</script>");
        assert.equal(await page.evaluate(() => window.__pwned), undefined);

        await items.first().getByRole("button", { name: "Keep" }).click();
        assert.deepEqual((await waitForCall(calls, "toggle_history_entry_saved")).args, { id: 70 });
        await items.first().getByRole("button", { name: "Transcribe again" }).click();
        assert.deepEqual((await waitForCall(calls, "retry_history_entry_transcription")).args, { id: 70 });
        await fire("transcription-job", { entry_id: 70, status: { state: "running", percent: 37 } });
        await items.first().locator(".badge.job", { hasText: "37 % transcribed" }).waitFor();

        const added = { ...entries[0], id: 71, transcription_text: "A new one" };
        await fire("history-update-payload", { action: "added", entry: added });
        await page.waitForFunction(() => document.querySelector("#page .entry .entry-text")?.textContent === "A new one");
        await fire("history-update-payload", { action: "deleted", id: 71 });
        await page.waitForFunction(() => document.querySelectorAll("#page .entry").length === 70);
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("a file is transcribed by its path, typed or chosen in the shell's file chooser", async () => {
        const chosen = ["/home/user/Aufnahmen/Gespräch 1.m4a", null];
        const { page, calls } = await openPages(browser, server, {
            answers: { transcribe_file: ({ path }) => ({ ...entries[0], id: 99, source_name: path }), pickFile: () => chosen.shift() },
        });
        await page.getByRole("button", { name: "History" }).first().click();
        const path = page.getByRole("textbox", { name: "Audio or video file" });
        await path.fill("/home/user/talk.mp3");
        await page.getByRole("button", { name: "Transcribe", exact: true }).click();
        assert.deepEqual((await waitForCall(calls, "transcribe_file")).args, { path: "/home/user/talk.mp3" });

        await page.getByRole("button", { name: "Choose…" }).click();
        const pick = await waitForCall(calls, "pickFile");
        assert.ok(pick.args.filters[0].extensions.includes("mp3") && pick.args.filters[0].extensions.includes("mp4"), JSON.stringify(pick.args));
        await page.waitForFunction(() => document.querySelector("#page input[type=text]")?.value.endsWith("Gespräch 1.m4a"));
        await page.getByRole("button", { name: "Choose…" }).click();
        await waitForCall(calls, "pickFile", () => calls.filter((c) => c.command === "pickFile").length === 2);
        assert.equal(await path.inputValue(), "/home/user/Aufnahmen/Gespräch 1.m4a", "a cancelled choice keeps the path");
        await page.getByRole("button", { name: "Transcribe", exact: true }).click();
        await waitForCall(calls, "transcribe_file", (c) => c.args.path === "/home/user/Aufnahmen/Gespräch 1.m4a");
        await page.close();
    });

    test("a recording is fetched from the shell and played", async () => {
        const wav = Buffer.alloc(44 + 16000);
        wav.write("RIFF", 0); wav.writeUInt32LE(36 + 16000, 4); wav.write("WAVEfmt ", 8); wav.writeUInt32LE(16, 16);
        wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(16000, 24); wav.writeUInt32LE(32000, 28);
        wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34); wav.write("data", 36); wav.writeUInt32LE(16000, 40);
        const folder = "/home/user/.local/share/korvid/recordings";
        const served = [];
        const { page, calls, problems } = await openPages(browser, server, {
            answers: {
                get_history_entries: pages,
                get_audio_file_path: ({ fileName }) => {
                    if (fileName === "korvid-69.wav") throw { error: "Recording not found: korvid-69.wav" };
                    return `${folder}/${fileName}`;
                },
                recording: (path) => { served.push(path); return path.endsWith("korvid-70.wav") ? wav : undefined; },
            },
        });
        await page.getByRole("button", { name: "History" }).first().click();
        const items = page.locator("#page .entry");
        await items.first().getByRole("button", { name: "Play" }).click();
        assert.deepEqual((await waitForCall(calls, "get_audio_file_path")).args, { fileName: "korvid-70.wav" });
        const audio = items.first().locator("audio");
        await audio.waitFor();
        assert.match(await audio.getAttribute("src"), /^blob:/);
        await page.waitForFunction(() => document.querySelector("#page .entry audio")?.duration > 0.4);
        assert.deepEqual(served, [`${folder}/korvid-70.wav`]);

        // A redraw for another entry's job keeps the player.
        await page.evaluate(() => window.__korvidFire("transcription-job", { entry_id: 69, status: { state: "running", percent: 5 } }));
        await items.nth(1).locator(".badge.job").waitFor();
        assert.equal(await items.first().locator("audio").count(), 1);

        await items.nth(1).getByRole("button", { name: "Play" }).click();
        await page.locator(".status.visible", { hasText: "Recording not found: korvid-69.wav" }).waitFor();
        assert.equal(await items.nth(1).locator("audio").count(), 0);
        assert.deepEqual(problems, []);
        await page.close();
    });
});
