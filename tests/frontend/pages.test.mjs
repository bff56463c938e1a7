// Page tests of the main window in headless Chromium against the built pages, with a
// recording bridge answering the commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { STORED_KEY_MASK, baseSettings, deferred, model, openPages, openSettings, pageSession, sessionDiagnostics, waitForCall } from "./harness.mjs";

const session = pageSession();

describe("onboarding", () => {
    test("an offline new user gets to a model copied into the folder and through every step", async () => {
        const settings = baseSettings({ onboarding_completed: false, selected_model: "" });
        let copied = false;
        let selected = "";
        const hub = (id, name) => model(id, { name, is_downloaded: false, is_recommended: true, source: { HuggingFace: { repo_id: `org/${id}`, revision: "" } } });
        const ctx = await openPages(session.browser, session.server, {
            settings,
            answers: {
                get_available_models: () => [
                    hub("parakeet", "Parakeet"), hub("whisper-small", "Whisper Small"),
                    model("small", { name: "Whisper Small", is_downloaded: false }),
                    ...(copied ? [model("my-model", { name: "my-model", is_custom: true, source: "Local" })] : [])],
                get_current_model: () => selected,
                download_model: () => { throw { error: "error sending request: Network is unreachable" }; },
                set_active_model: ({ modelId }) => { selected = modelId; return null; },
                update_korvid_settings: ({ korvid }) => { settings.korvid = korvid; return null; },
                complete_onboarding: () => { settings.onboarding_completed = true; return null; },
            },
        });
        const { page, calls, fire } = ctx;
        const next = page.locator("[data-role=next]");
        await page.getByRole("heading", { name: "Choose a speech model" }).waitFor();
        assert.equal(await next.isDisabled(), true, "no model is ready yet");
        // What this build runs and obtains is offered, once per name, and only that is recommended.
        const cards = (where) => page.locator(`${where} article.model[data-model]`).evaluateAll((list) => list.map((c) => c.dataset.model));
        await page.locator('.onboarding-body > .model-list [data-model="small"]').waitFor();
        assert.deepEqual(await cards(".onboarding-body > .model-list"), ["small"]);
        assert.deepEqual(await cards(".unavailable-models"), ["parakeet"]);
        assert.equal(await page.locator('[data-model="small"] .badge', { hasText: "Recommended" }).count(), 1);
        assert.equal(await page.locator(".unavailable-models .badge", { hasText: "Recommended" }).count(), 0);
        assert.equal(await page.locator(".unavailable-models button").count(), 0, "nothing to download that cannot run here");
        await page.locator('[data-model="parakeet"] .badge', { hasText: "Not available here" }).waitFor({ state: "attached" });

        // Offline the download fails with its text; the way on is the models folder.
        await page.locator('[data-model="small"] button', { hasText: "Download" }).click();
        await page.locator('[data-model="small"] .error-text', { hasText: "Network is unreachable" }).waitFor();
        assert.equal(await page.locator(".models-path").textContent(), "/home/user/.local/share/korvid/models");
        await page.getByRole("button", { name: "Open folder" }).click();
        await waitForCall(calls, "open_models_folder");
        copied = true;
        await fire("models-updated", null);
        await page.locator('[data-model="my-model"] button', { hasText: "Use" }).click();
        await page.locator('[data-model="my-model"] .badge', { hasText: "In use" }).waitFor();
        await page.getByRole("button", { name: "Look for new local models" }).click();
        await waitForCall(calls, "rescan_local_models");
        await page.getByRole("combobox", { name: "Language you dictate in" }).selectOption("de");
        await waitForCall(calls, "change_spoken_languages_setting");
        await next.click();

        await page.getByRole("heading", { name: "How should your text be cleaned up?" }).waitFor();
        await page.getByRole("radio", { name: /Rules only/ }).check();
        await waitForCall(calls, "update_korvid_settings", (c) => c.args.korvid.cleanup_level === "none");
        await page.locator('.choice.chosen[data-choice="rules"]').waitFor();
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
        await fire("recording-state-event", { phase: "stopped" });
        await fire("transcription-complete-event", { outcome: "typed", audio_seconds: 2.5, wait_seconds: 0.4 });
        await page.locator(".try-status", { hasText: "2.5 s of speech" }).waitFor();
        await next.click();

        await page.getByRole("heading", { name: "All set" }).waitFor();
        await next.click();
        await page.locator("nav.tabs [aria-current=page]", { hasText: "Home" }).waitFor();

        const order = calls.map((c) => c.command).filter((n) => [
            "download_model", "set_active_model", "change_selected_language_setting", "change_spoken_languages_setting",
            "initialize_input_injection", "initialize_shortcuts", "update_korvid_settings", "set_selected_microphone", "complete_onboarding",
        ].includes(n));
        assert.deepEqual(order, [
            "download_model", "set_active_model", "change_selected_language_setting", "change_spoken_languages_setting",
            "initialize_input_injection", "initialize_shortcuts", "update_korvid_settings", "set_selected_microphone", "complete_onboarding",
        ]);
        assert.deepEqual(calls.find((c) => c.command === "download_model").args, { modelId: "small" });
        assert.deepEqual(calls.find((c) => c.command === "set_active_model").args, { modelId: "my-model" });
        assert.deepEqual(calls.find((c) => c.command === "set_selected_microphone").args, { deviceName: "USB Mic" });
        assert.deepEqual(calls.find((c) => c.command === "change_spoken_languages_setting").args, { languages: ["de"] });
        assert.deepEqual(calls.find((c) => c.command === "complete_onboarding"), { command: "complete_onboarding" }, "invoked without an argument object");
        assert.equal(calls.filter((c) => c.command === "initialize_shortcuts").length, 1, "the main window does not start shortcuts twice");
        assert.deepEqual(ctx.problems, []);
        await page.close();
    });

    test("a later start skips onboarding and starts input injection, then shortcuts", async () => {
        const { page, calls, names, problems } = await openPages(session.browser, session.server);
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

describe("settings", () => {
    test("a change the core could not save (a read-only data folder) shows the core's error and keeps the stored value", async () => {
        const refusal = "Failed to save settings: Could not write /home/user/.local/share/korvid/settings_store.json: Read-only file system";
        const { page, calls } = await openPages(session.browser, session.server, {
            settings: baseSettings({ paste_method: "ctrl_v" }),
            answers: { change_paste_method_setting: () => { throw { error: refusal }; } },
        });
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("button", { name: "Pasting" }).click();
        await page.getByRole("combobox", { name: "Paste method" }).selectOption("direct");
        await waitForCall(calls, "change_paste_method_setting");
        const status = page.getByRole("status");
        await page.waitForFunction((text) => document.querySelector("[role=status]")?.textContent === text, `Error: ${refusal}`);
        assert.equal(await status.isVisible(), true);
        const method = page.getByRole("combobox", { name: "Paste method" });
        for (const deadline = Date.now() + 10000; (await method.inputValue()) !== "ctrl_v" && Date.now() < deadline;)
            await page.waitForTimeout(50);
        assert.equal(await method.inputValue(), "ctrl_v", "the page shows what is stored");
        if (process.env.KORVID_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.KORVID_SCREENSHOT_DIR}/settings-refused.png` });
        await page.close();
    });

    test("changed settings send their commands with camelCase arguments", async () => {
        const { page, calls, problems } = await openPages(session.browser, session.server);
        await page.getByRole("button", { name: "Settings" }).click();

        await page.getByRole("button", { name: "Pasting" }).click();
        await page.getByRole("combobox", { name: "Paste method" }).selectOption("direct");
        assert.deepEqual((await waitForCall(calls, "change_paste_method_setting")).args, { method: "direct" });
        await page.getByRole("spinbutton", { name: "Delay before pasting (ms)" }).fill("120");
        await page.getByRole("spinbutton", { name: "Delay before pasting (ms)" }).press("Tab");
        assert.deepEqual((await waitForCall(calls, "change_paste_delay_ms_setting")).args, { ms: 120 });

        await page.getByRole("button", { name: "API", exact: true }).click();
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
        settings.korvid.cloud_asr_api_key = STORED_KEY_MASK;
        const { page, calls } = await openPages(session.browser, session.server, { settings });
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("button", { name: "Microphone and sound" }).click();
        await page.locator("[data-setting=mic_environment]").selectOption("cafe");
        const call = await waitForCall(calls, "update_korvid_settings");
        assert.deepEqual(Object.keys(call.args), ["korvid"]);
        const k = call.args.korvid;
        assert.deepEqual([k.mic_environment, k.mic_sensitivity, k.noise_filter_strength, k.voice_focus], ["cafe", 25, 90, 70]);
        assert.equal(k.cloud_asr_api_key, STORED_KEY_MASK, "a stored key goes back as the mask, which keeps it");
        assert.equal(k.cleanup_level, "light", "the rest of the profile travels unchanged");
        await page.close();
    });

    test("two edits of the same text block both stay, and its lines with them", async () => {
        const settings = baseSettings();
        settings.korvid.snippets = [{ trigger: "mfg", expansion: "Mit freundlichen Grüßen\nJörg" }, { trigger: "adr", expansion: "Hauptstraße 1" }];
        const { page, calls, problems } = await openPages(session.browser, session.server, {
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
        const { page, calls, names } = await openPages(session.browser, session.server, {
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

    test("the shortcuts section shows how this desktop binds every key, as text", async () => {
        const entry = (id, lines, toggle) => ({ id, lines, toggle_command: toggle, trigger_description: "" });
        const sway = { desktop: "sway", config_file: "~/.config/sway/config", bindings: [
            entry("transcribe", ["bindsym --no-repeat Ctrl+space exec /usr/bin/korvid --start-transcription", "bindsym --release Ctrl+space exec /usr/bin/korvid --stop-transcription"], "/usr/bin/korvid --toggle-transcription"),
            entry("korvid_command", ["bindsym --no-repeat Ctrl+Mod1+space exec /usr/bin/korvid --start-command-mode", "bindsym --release Ctrl+Mod1+space exec /usr/bin/korvid --stop-command-mode"], "/usr/bin/korvid --toggle-command-mode"),
            entry("cancel", ["bindsym --no-repeat escape exec /usr/bin/korvid --cancel"], "/usr/bin/korvid --cancel"),
        ] };
        const gnome = { desktop: "gnome", config_file: "", bindings: [
            entry("transcribe", [], "'/opt/<b>x</b>/korvid' --toggle-transcription"), entry("korvid_command", [], "'/opt/<b>x</b>/korvid' --toggle-command-mode"),
        ] };
        for (const [instructions, steps] of [
            [sway, /Add these lines to ~\/\.config\/sway\/config and reload sway/],
            [gnome, /Custom Shortcuts, add a shortcut with this command/],
        ]) {
            const { page, problems } = await openPages(session.browser, session.server, { answers: { get_shortcut_binding_instructions: () => instructions } });
            await page.getByRole("button", { name: "Settings" }).click();
            const card = page.locator("section.card", { has: page.getByRole("heading", { name: "Binding on this desktop" }) });
            await card.locator("pre code").first().waitFor();
            assert.match(await card.locator(".hint").textContent(), steps);
            for (const b of instructions.bindings) {
                const shown = card.locator(`[data-desktop-binding="${b.id}"]`);
                assert.equal(await shown.locator("pre code").textContent(), b.lines.length > 0 ? b.lines.join("\n") : b.toggle_command, b.id);
            }
            // Each under the binding's own name.
            assert.equal(await card.locator('[data-desktop-binding="transcribe"] h3').textContent(), "Transcribe");
            assert.equal(await card.locator("pre b").count(), 0);
            if (instructions.desktop === "sway" && process.env.KORVID_SCREENSHOT_DIR) {
                mkdirSync(process.env.KORVID_SCREENSHOT_DIR, { recursive: true });
                await page.screenshot({ path: path.join(process.env.KORVID_SCREENSHOT_DIR, "settings-shortcuts-sway.png"), fullPage: true });
            }
            assert.deepEqual(problems, []);
            await page.close();
        }
    });

    test("where the desktop bound the key through its portal, the shortcuts section shows the desktop's trigger", async () => {
        const kde = { desktop: "kde", config_file: "", bindings: [
            { id: "transcribe", lines: [], toggle_command: "/usr/bin/korvid --toggle-transcription", trigger_description: "Meta+<b>D</b>" },
            { id: "korvid_command", lines: [], toggle_command: "/usr/bin/korvid --toggle-command-mode", trigger_description: "Meta+K" },
        ] };
        const { page, problems } = await openPages(session.browser, session.server, { answers: { get_shortcut_binding_instructions: () => kde } });
        await page.getByRole("button", { name: "Settings" }).click();
        const card = page.locator("section.card", { has: page.getByRole("heading", { name: "Binding on this desktop" }) });
        await card.locator(".desktop-trigger").first().waitFor();
        assert.equal(await card.locator('[data-desktop-binding="transcribe"] .desktop-trigger').textContent(),
            "The desktop bound this key through its shortcuts: Meta+<b>D</b>. Change it in the system settings under Shortcuts.");
        assert.match(await card.locator('[data-desktop-binding="korvid_command"] .desktop-trigger').textContent(), /: Meta\+K\./);
        assert.equal(await card.locator("pre").count(), 0, "no custom shortcut to set up");
        assert.equal(await card.locator("b").count(), 0);
        if (process.env.KORVID_SCREENSHOT_DIR) {
            mkdirSync(process.env.KORVID_SCREENSHOT_DIR, { recursive: true });
            await page.screenshot({ path: path.join(process.env.KORVID_SCREENSHOT_DIR, "settings-shortcuts-kde-portal.png"), fullPage: true });
        }
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("the system group shows the session's capability record and stores the session for the next start", async () => {
        const cases = [
            { desktop: "sway", session: "Wayland", rows: { Typing: "Virtual keyboard", Clipboard: "Data control (zwlr", Shortcuts: "Compositor key binding", "Foreground app": "Foreign toplevels", Overlay: "Layer shell" },
                present: { zwp_virtual_keyboard_manager_v1: "v1", ext_data_control_manager_v1: "absent", "org.freedesktop.portal.RemoteDesktop": "absent" } },
            { desktop: "gnome", session: "Wayland", rows: { Typing: "RemoteDesktop portal", Clipboard: "none from the background", Shortcuts: "GlobalShortcuts portal", "Foreground app": "the default style applies", Overlay: "the tray shows the state" },
                present: { zwp_virtual_keyboard_manager_v1: "absent", "org.freedesktop.portal.RemoteDesktop": "v2" } },
            { desktop: "x11", session: "X11", rows: { Typing: "XTest", Shortcuts: "Korvid catches the keys itself" }, present: { wl_seat: "absent" } },
        ];
        for (const c of cases) {
            const settings = baseSettings({ session_override: "auto" });
            const { page, calls, problems } = await openPages(session.browser, session.server, { settings, viewport: { width: 720, height: 1400 }, answers: { get_session_diagnostics: () => sessionDiagnostics(c.desktop) } });
            await openSettings(page, "History and system");
            const panel = page.locator("section.session-diagnostics");
            await panel.waitFor();
            const pairs = async (list) => Object.fromEntries(await panel.locator(`${list} dt`).evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
            const summary = await pairs(".session-summary");
            assert.equal(summary.Session, c.session, c.desktop);
            assert.equal(summary.Desktop, c.desktop);
            assert.equal(summary["Chosen because"], sessionDiagnostics(c.desktop).reason);
            const roads = await pairs(".session-roads");
            for (const [part, text] of Object.entries(c.rows)) assert.ok(roads[part].includes(text), `${c.desktop} ${part}: ${roads[part]}`);
            const versions = Object.fromEntries(await panel.locator(".session-mechanisms tbody tr").evaluateAll((rows) => rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
            assert.equal(Object.keys(versions).length, 8);
            for (const [name, version] of Object.entries(c.present)) assert.equal(versions[name], version, `${c.desktop} ${name}`);
            if (c.desktop !== "x11" && process.env.KORVID_SCREENSHOT_DIR) {
                mkdirSync(process.env.KORVID_SCREENSHOT_DIR, { recursive: true });
                await panel.screenshot({ path: path.join(process.env.KORVID_SCREENSHOT_DIR, `settings-session-${c.desktop}.png`) });
            }
            if (c.desktop === "sway") {
                const select = panel.getByRole("combobox", { name: "Session to serve" });
                assert.match(await panel.locator(".field .hint").textContent(), /next start.*KORVID_SESSION/);
                await select.selectOption("x11");
                assert.deepEqual((await waitForCall(calls, "change_session_override_setting")).args, { session: "x11" });
            }
            assert.deepEqual(problems, []);
            await page.close();
        }
    });

    test("the pages are usable from the keyboard, with a visible focus", async () => {
        const { page } = await openPages(session.browser, session.server);
        await page.locator("nav.tabs [aria-current=page]").waitFor();
        let focused = "";
        for (let i = 0; i < 10 && focused !== "Settings"; i += 1) {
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
            const { page } = await openPages(session.browser, session.server, { settings: baseSettings({ app_language: appLanguage }), systemLanguages: system });
            await page.getByRole("heading", { name: heading }).waitFor();
            await page.close();
        }
        // The core's own shortcuts and the keys read in the page's language too.
        const { page } = await openPages(session.browser, session.server, { settings: baseSettings({ app_language: "de" }) });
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
        const { page, calls, fire, problems } = await openPages(session.browser, session.server, { answers: { get_history_entries: pages } });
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
        const { page, calls } = await openPages(session.browser, session.server, {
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
        const { page, calls, problems } = await openPages(session.browser, session.server, {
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

describe("onboarding choices", () => {
    const fresh = (overrides = {}) => baseSettings({ onboarding_completed: false, selected_model: "small", ...overrides });
    const toCleanup = async (page) => {
        await page.locator("[data-role=next]").click();
        await page.getByRole("heading", { name: "How should your text be cleaned up?" }).waitFor();
    };

    test("the clean-up is chosen on the onboarding: the local model, a cloud provider with its key, or rules only", async () => {
        const settings = fresh();
        settings.post_process_providers = [{ id: "korvid_local", label: "Local", base_url: "", allow_base_url_edit: false }, ...settings.post_process_providers];
        settings.post_process_provider_id = "openai";
        const { page, calls, problems } = await openPages(session.browser, session.server, {
            settings,
            answers: {
                update_korvid_settings: ({ korvid }) => { settings.korvid = korvid; return null; },
                set_post_process_provider: ({ providerId }) => { settings.post_process_provider_id = providerId; return null; },
                change_post_process_api_key_setting: ({ apiKey }) => { settings.post_process_api_keys.openai = apiKey === "" ? "" : STORED_KEY_MASK; return null; },
                korvid_local_llm_status: () => ({ model_name: "Qwen3 4B Instruct", size_bytes: 2497281120, downloaded: false, downloading: false, downloaded_bytes: 0, running: false, gpu: null }),
            },
        });
        await toCleanup(page);
        // Cases in order, each starting from what the one before left.
        const cases = [
            { choice: "Rules only", value: "rules", shows: null, level: "none", provider: "openai" },
            { choice: "A language model on this computer", value: "local", shows: ".local-model-body[data-state=absent]", level: "light", provider: "korvid_local" },
            { choice: "A cloud provider", value: "cloud", shows: ".key-panel", level: "light", provider: "openai" },
        ];
        for (const c of cases) {
            await page.getByRole("radio", { name: new RegExp(c.choice) }).check();
            await page.locator(`.choice.chosen[data-choice="${c.value}"]`).waitFor();
            assert.equal(settings.korvid.cleanup_level, c.level, c.choice);
            assert.equal(settings.post_process_provider_id, c.provider, c.choice);
            if (c.shows) await page.locator(c.shows).waitFor();
        }
        await page.getByLabel("API key", { exact: true }).fill("sk-cloud");
        await page.getByRole("button", { name: "Save key" }).click();
        assert.deepEqual((await waitForCall(calls, "change_post_process_api_key_setting")).args, { providerId: "openai", apiKey: "sk-cloud" });
        await page.locator(".key-status[data-stored=true]").waitFor();
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("the dictation language starts at the system's while the stored one is the default", async () => {
        // system languages, stored language, the one preselected (none: the stored one stays)
        for (const [system, stored, expected] of [[["en-US", "de-DE"], "de", "en"], [["fr_FR.UTF-8"], "de", "fr"], [["en-US"], "it", null], [["xx-YY"], "de", null]]) {
            const settings = fresh({ selected_language: stored });
            const { page, calls } = await openPages(session.browser, session.server, {
                settings, systemLanguages: system,
                answers: {
                    get_default_settings: () => baseSettings({ selected_language: "de" }),
                    change_selected_language_setting: ({ language }) => { settings.selected_language = language; return null; },
                },
            });
            // Only a system language a dictation can be in makes the page look at the default.
            if (system[0] !== "xx-YY") await waitForCall(calls, "get_default_settings");
            const select = page.getByRole("combobox", { name: "Language you dictate in" });
            if (expected) {
                assert.deepEqual((await waitForCall(calls, "change_selected_language_setting")).args, { language: expected });
                await page.waitForFunction((v) => document.querySelector(".onboarding-body select")?.value === v, expected);
            } else {
                await page.getByRole("heading", { name: "Choose a speech model" }).waitFor();
                assert.equal(await select.inputValue(), stored);
                assert.equal(calls.some((c) => c.command === "change_selected_language_setting"), false, `${system} keeps ${stored}`);
            }
            await page.close();
        }
    });

    test("on Wayland the shortcut step says what the desktop allows and how its key is bound; the try step warns of the permission dialog", async () => {
        const sway = { desktop: "sway", config_file: "~/.config/sway/config", bindings: [{ id: "transcribe", toggle_command: "korvid --toggle-transcription",
            lines: ["bindsym --no-repeat Ctrl+space exec korvid --start-transcription", "bindsym --release Ctrl+space exec korvid --stop-transcription"], trigger_description: "" }] };
        const gnome = { desktop: "gnome", config_file: "", bindings: [{ id: "transcribe", lines: [], toggle_command: "korvid --toggle-transcription", trigger_description: "" }] };
        const cases = [
            { desktop: "sway", instructions: sway, says: [/bind your key on the desktop/, /^Hold the shortcut/], never: /permission/, code: sway.bindings[0].lines.join("\n"), tryStep: /hold Ctrl\+Space, say a sentence and release/ },
            { desktop: "gnome", instructions: gnome, says: [/asks once for permission/, /no background program reach the clipboard/, /default style applies everywhere/, /no overlay window/, /^Hold the shortcut/], never: /bind your key/, code: gnome.bindings[0].toggle_command, tryStep: /hold Ctrl\+Space, say a sentence and release/ },
            // A custom shortcut runs its command on each press: nothing to hold, so the texts never say so.
            { desktop: "gnome43", instructions: gnome, says: [/bind your key on the desktop/, /^Press the shortcut, speak, and press it again/], never: /[Hh]old|release/, code: gnome.bindings[0].toggle_command, tryStep: /press Ctrl\+Space, say a sentence and press it again/ },
            { desktop: "x11", instructions: null },
        ];
        for (const c of cases) {
            const { page, calls, problems } = await openPages(session.browser, session.server, {
                settings: fresh(),
                answers: { get_session_diagnostics: () => sessionDiagnostics(c.desktop), ...(c.instructions ? { get_shortcut_binding_instructions: () => c.instructions } : {}) },
            });
            await toCleanup(page);
            for (const heading of ["Choose your microphone", "Your dictation shortcut"]) {
                await page.locator("[data-role=next]").click();
                await page.getByRole("heading", { name: heading }).waitFor();
            }
            const desktop = page.locator(".ob-desktop");
            if (!c.instructions) {
                await waitForCall(calls, "get_session_diagnostics");
                assert.equal(await desktop.textContent(), "", "an X11 session has nothing to add");
            } else {
                await desktop.locator("pre code").first().waitFor();
                const text = (await page.locator(".onboarding-body .lead").first().textContent()) + "\n" + (await desktop.textContent());
                for (const said of c.says) assert.match(text, new RegExp(said.source, "m"), c.desktop);
                assert.doesNotMatch(text, c.never, c.desktop);
                assert.equal(await page.locator(".onboarding-body select").count() > 0, c.desktop !== "gnome43", `${c.desktop}: the activation choice`);
                assert.equal(await desktop.locator('[data-desktop-binding="transcribe"] pre code').textContent(), c.code);
                if (process.env.KORVID_SCREENSHOT_DIR) {
                    mkdirSync(process.env.KORVID_SCREENSHOT_DIR, { recursive: true });
                    await page.screenshot({ path: path.join(process.env.KORVID_SCREENSHOT_DIR, `onboarding-wayland-${c.desktop}.png`), fullPage: true });
                }
            }
            await page.locator("[data-role=next]").click();
            await page.locator("textarea.try-area").waitFor();
            const permission = page.locator(".try-permission");
            if (c.tryStep) {
                await page.waitForFunction((toggles) => toggles === /press it again/.test(document.querySelector(".onboarding-body .lead")?.textContent ?? ""), c.desktop === "gnome43");
                assert.match(await page.locator(".onboarding-body .lead").first().textContent(), c.tryStep);
            }
            const asksPermission = c.desktop.startsWith("gnome");
            if (asksPermission) await page.waitForFunction(() => document.querySelector(".try-permission")?.textContent !== "");
            assert.equal(/permission dialog/.test(await permission.textContent()), asksPermission, c.desktop);
            assert.deepEqual(problems, []);
            await page.close();
        }
    });

    test("settings that could not be read are reported on the onboarding with where the old file is", async () => {
        const kept = "/home/user/.local/share/korvid/settings_store.json.corrupt-20261217-101500";
        for (const [language, heading] of [["en", "Your settings were reset"], ["de", "Deine Einstellungen wurden zurückgesetzt"]]) {
            const { page } = await openPages(session.browser, session.server, {
                settings: fresh({ app_language: language }),
                answers: { korvid_storage_status: () => ({ keys_persistent: true, settings_kept_as: kept }) },
            });
            const notice = page.locator(".settings-reset");
            await notice.getByText(heading).waitFor();
            assert.equal(await notice.locator("code").textContent(), kept);
            await page.close();
        }
        // A link that is not followed: the onboarding says why, and that nothing is saved.
        const reason = "/home/user/.local/share/korvid/settings_store.json links to /srv/shared/korvid.json, which belongs to another user; it is not followed";
        const refused = await openPages(session.browser, session.server, {
            settings: fresh(),
            answers: { korvid_storage_status: () => ({ keys_persistent: true, settings_kept_as: null, settings_not_used: reason }) },
        });
        const notice = refused.page.locator(".settings-reset");
        await notice.getByText("Your settings file is not used").waitFor();
        assert.match(await notice.textContent(), /does not save changes/);
        assert.equal(await notice.locator("code").textContent(), reason);
        await refused.page.close();
        const { page } = await openPages(session.browser, session.server, { settings: fresh() });
        await page.getByRole("heading", { name: "Choose a speech model" }).waitFor();
        assert.equal(await page.locator(".settings-reset").count(), 0);
        await page.close();
    });
});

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

describe("window", () => {
    test("the title bar moves, minimises, maximises and closes the window through the shell", async () => {
        let maximized = false;
        const { page, calls, problems } = await openPages(session.browser, session.server, {
            answers: {
                windowControl: ({ action }) => {
                    if (action === "toggle_maximize") maximized = !maximized;
                    return maximized;
                },
            },
        });
        const bar = page.locator(".title-bar");
        await bar.waitFor();
        const actions = () => calls.filter((c) => c.command === "windowControl").map((c) => c.args.action);
        await page.mouse.move(200, 10);
        await page.mouse.down();
        await page.mouse.up();
        await waitForCall(calls, "windowControl", (c) => c.args.action === "drag");
        for (const [name, action] of [["Minimise", "minimize"], ["Maximise", "toggle_maximize"], ["Restore", "toggle_maximize"], ["Close", "close"]]) {
            const count = actions().filter((a) => a === action).length;
            await bar.getByRole("button", { name, exact: true }).click();
            await waitForCall(calls, "windowControl", () => actions().filter((a) => a === action).length > count);
        }
        assert.equal(actions().filter((a) => a === "drag").length, 1, "a press on a button starts no move");
        // The window's corner and edges resize it.
        await page.mouse.move(719, 643);
        await page.mouse.down();
        await page.mouse.up();
        assert.deepEqual((await waitForCall(calls, "windowControl", (c) => c.args.action === "resize")).args, { action: "resize", edge: "se" });
        assert.equal(actions().filter((a) => a === "drag").length, 1, "a press on an edge starts no move");
        // The bar stays above the page when it scrolls, and the header below it.
        await page.locator("nav.tabs").getByRole("button", { name: "Settings" }).click();
        await page.mouse.wheel(0, 2000);
        const [barBox, headerBox] = [await bar.boundingBox(), await page.locator(".app-header").boundingBox()];
        assert.equal(barBox.y, 0);
        assert.ok(headerBox.y >= barBox.height - 1, "the header sits below the title bar");
        assert.deepEqual(problems, []);
        await page.close();
    });

    test("every menu path the system's texts name exists, in both page languages", async () => {
        // The core's and the pages' own texts point the user to "Einstellungen → API" and the like.
        const sources = ["../../src/actions/paste.cpp", "../../frontend/src/i18n_de.ts", "../../frontend/src/i18n_en.ts"]
            .map((f) => readFileSync(new URL(f, import.meta.url), "utf8")).join("\n");
        const paths = [...sources.matchAll(/(Einstellungen|Settings) ?(?:→|>) ?([A-ZÄÖÜ][\wäöüÄÖÜß-]*)/g)].map((m) => [m[1], m[2]]);
        assert.ok(paths.length >= 4, `paths found: ${JSON.stringify(paths)}`);
        for (const [top, group] of [...new Set(paths.map((p) => p.join("|")))].map((p) => p.split("|"))) {
            const language = top === "Einstellungen" ? "de" : "en";
            const { page } = await openPages(session.browser, session.server, { settings: baseSettings({ app_language: language }) });
            await page.locator("nav.tabs").getByRole("button", { name: top, exact: true }).click();
            await page.locator(".subnav").getByRole("button", { name: group, exact: true }).click();
            await page.locator(".settings-body .card").first().waitFor();
            await page.close();
        }
    });

    test("primary buttons' text is readable on every accent in both themes", async () => {
        const luminance = (rgb) => {
            const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const settings = baseSettings();
        const { page } = await openPages(session.browser, session.server, { settings });
        await page.locator("nav.tabs [aria-current=page]").waitFor();
        const low = [];
        for (const scheme of ["light", "dark"]) {
            for (const accent of ["klar", "nacht", "aurora", "ozean", "abendrot", "wald", "graphit"]) {
                const [fg, bg] = await page.evaluate(([s, a]) => {
                    document.documentElement.dataset.scheme = s;
                    document.documentElement.dataset.accent = a;
                    const b = document.createElement("button");
                    b.className = "primary";
                    document.body.appendChild(b);
                    const style = getComputedStyle(b);
                    const colours = [style.color, style.backgroundColor];
                    b.remove();
                    return colours;
                }, [scheme, accent]);
                const [l1, l2] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
                const ratio = (l1 + 0.05) / (l2 + 0.05);
                if (ratio < 4.5) low.push(`${scheme} ${accent}: ${ratio.toFixed(2)}`);
            }
        }
        assert.deepEqual(low, []);
        await page.close();
    });
});
