// Page tests of the onboarding: its steps and the choices a new user makes on it, in headless
// Chromium against the built pages, with a recording bridge answering the commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { baseSettings, model, openPages, pageSession, sessionDiagnostics, STORED_KEY_MASK, waitForCall } from "./harness.mjs";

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
