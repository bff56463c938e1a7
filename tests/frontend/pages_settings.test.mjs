// Page tests of the settings page: saving, shortcuts, the system group, the keyboard and the page
// languages, in headless Chromium against the built pages, with a recording bridge answering the
// commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { baseSettings, openPages, openSettings, pageSession, sessionDiagnostics, STORED_KEY_MASK, waitForCall } from "./harness.mjs";

const session = pageSession();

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
