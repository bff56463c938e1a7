// Takes screenshots of every page at the window's minimum size and a large one, for a person
// to look at: node tests/frontend/screenshots.mjs <folder>. Not a test; nothing is compared.

import fs from "node:fs";
import path from "node:path";
import { STORED_KEY_MASK, baseSettings, launchBrowser, model, openPages, startServer } from "./harness.mjs";

const out = path.resolve(process.argv[2] ?? "frontend-screenshots");
fs.mkdirSync(out, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();

const entries = Array.from({ length: 8 }, (_, i) => ({
    id: 40 - i, file_name: `korvid-${40 - i}.wav`, timestamp: 1765000000 + (40 - i) * 600, saved: i === 1, title: "",
    transcription_text: i === 2 ? "Ein längeres Diktat, das über mehrere Zeilen geht, damit man sieht, wie der Verlauf lange Texte umbricht und kürzt, ohne das Layout zu sprengen." : `Kurzes Diktat Nummer ${40 - i}.`,
    post_processed_text: i === 0 ? "Bereinigter Text des ersten Diktats." : null, post_process_prompt: null, post_process_requested: i === 0,
    source_name: i === 3 ? "interview.mp3" : null, language: "de", language_source: "selected",
}));
const hub = (repo) => ({ HuggingFace: { repo_id: repo, revision: "" } });
const models = [
    model("parakeet", { name: "Parakeet V3", is_recommended: true, description: "Fast and accurate for European languages.", size_mb: 478, accuracy_score: 0.85, speed_score: 0.9 }),
    model("whisper-small", { name: "Whisper Small", is_downloaded: false, size_mb: 465, accuracy_score: 0.6, speed_score: 0.7 }),
    model("canary", { name: "Canary 1B", is_downloaded: false, is_recommended: true, size_mb: 1020, accuracy_score: 0.88, speed_score: 0.5, source: hub("org/canary") }),
    model("hub-whisper-small", { name: "Whisper Small", is_downloaded: false, size_mb: 190, source: hub("org/whisper-small") }),
    model("whisper-large", { name: "Whisper Large v3 Turbo", is_downloaded: false, size_mb: 1549, accuracy_score: 0.9, speed_score: 0.4 }),
    model("moonshine", { name: "Moonshine Streaming", is_downloaded: false, supports_streaming: true, size_mb: 120, accuracy_score: 0.55, speed_score: 0.95 }),
    model("my-model", { name: "my-finetune.gguf", is_custom: true, size_mb: 812, source: "Local" }),
];
const notice = { code: "ModelLoadFailed", level: "error", source: "model", detail: "Whisper Large: <b>out of memory</b> while loading tensors" };
const answers = {
    get_available_models: () => models,
    get_current_model: () => "parakeet",
    get_history_entries: () => ({ entries, has_more: true }),
    get_active_notices: () => [notice],
    get_model_load_status: () => ({ is_loaded: true, current_model: "parakeet" }),
    get_retired_models: () => [{ id: "old-onnx", name: "Parakeet V2 (ONNX)", size_mb: 640, replacement_repo: "korvid/parakeet-v3" }],
    get_microphone_channels: () => 2,
    get_audio_file_path: ({ fileName }) => `/home/user/.local/share/korvid/recordings/${fileName}`,
    recording: () => silentWav(2),
};

function silentWav(seconds) {
    const bytes = 32000 * seconds;
    const wav = Buffer.alloc(44 + bytes);
    wav.write("RIFF", 0); wav.writeUInt32LE(36 + bytes, 4); wav.write("WAVEfmt ", 8); wav.writeUInt32LE(16, 16);
    wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(16000, 24); wav.writeUInt32LE(32000, 28);
    wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34); wav.write("data", 36); wav.writeUInt32LE(bytes, 40);
    return wav;
}

const sizes = [["small", { width: 720, height: 644 }], ["large", { width: 1440, height: 960 }]];
async function shot(name, settings, steps, systemLanguages, at = sizes) {
    for (const [label, viewport] of at) {
        const ctx = await openPages(browser, server, { answers, settings, viewport, systemLanguages });
        await ctx.page.waitForTimeout(300);
        await steps(ctx);
        await ctx.page.waitForTimeout(250);
        await ctx.page.screenshot({ path: path.join(out, `${name}-${label}.png`), fullPage: label === "large" });
        if (ctx.problems.length) console.error(name, ctx.problems);
        await ctx.page.close();
    }
}

const nav = (name) => async ({ page }) => page.getByRole("button", { name, exact: true }).first().click();
await shot("home", baseSettings(), async () => undefined);
await shot("home-de", baseSettings({ app_language: "de" }), async () => undefined);
await shot("home-dark", baseSettings({ theme: "dark" }), async () => undefined);
const settingsGroup = (top, group) => async ({ page }) => {
    await page.locator("nav.tabs").getByRole("button", { name: top, exact: true }).click();
    await page.locator(".subnav").getByRole("button", { name: group, exact: true }).click();
};
await shot("models", baseSettings(), async (ctx) => {
    await settingsGroup("Settings", "Models")(ctx);
    await ctx.page.locator('[data-model="whisper-large"] button', { hasText: "Download" }).click();
    await ctx.fire("model-download-progress", { model_id: "whisper-large", downloaded: 650000000, total: 1624000000, percentage: 40, bytes_per_sec: 8400000 });
});
await shot("history", baseSettings(), async (ctx) => {
    await nav("History")(ctx);
    await ctx.fire("transcription-job", { entry_id: 37, status: { state: "running", percent: 64 } });
});
await shot("notices-panel", baseSettings(), async ({ page }) => page.locator(".notice-button").click());
// The local clean-up model panel: downloading (rate from the page's clock), and running in German.
for (const [name, language, status] of [
    ["local-model", "en", { downloaded: false, downloading: true, downloaded_bytes: 640 * 1048576, running: false, gpu: null }],
    ["local-model-de", "de", { downloaded: true, downloading: false, downloaded_bytes: 2497281120, running: true, gpu: false }],
]) {
    const settings = baseSettings({ app_language: language, post_process_provider_id: "korvid_local" });
    settings.post_process_providers = [{ id: "korvid_local", label: "Lokal (auf diesem PC)", base_url: "", allow_base_url_edit: false }, ...settings.post_process_providers];
    for (const [label, viewport] of sizes) {
        const ctx = await openPages(browser, server, { settings, viewport, answers: { ...answers, korvid_local_llm_status: () => ({ model_name: "Qwen3 4B Instruct", size_bytes: 2497281120, ...status }) } });
        await ctx.page.clock.install();
        await ctx.page.clock.pauseAt(Date.now() + 60000);
        await ctx.page.locator("nav.tabs button").last().click();
        await ctx.page.locator(".subnav button").nth(5).click();
        await ctx.page.locator(".local-model-body[data-state]").waitFor();
        for (let i = 0; status.downloading && i <= 8; i += 1) {
            await ctx.fire("korvid-local-llm-progress", { downloaded: status.downloaded_bytes + i * 3 * 1048576, total: 2497281120 });
            await ctx.page.clock.runFor(250);
        }
        await ctx.page.screenshot({ path: path.join(out, `${name}-${label}.png`), fullPage: label === "large" });
        if (ctx.problems.length) console.error(name, ctx.problems);
        await ctx.page.close();
    }
}
for (const group of ["Shortcuts", "Microphone and sound", "Language", "Pasting", "API", "Dictation profile", "Appearance", "History and system"]) {
    await shot(`settings-${group.split(" ")[0].toLowerCase()}`, baseSettings(), async (ctx) => {
        await nav("Settings")(ctx);
        await ctx.page.getByRole("button", { name: group, exact: true }).click();
    });
}
// The German texts are longer: every settings group once more in German, at the minimum size.
for (let i = 0; i < 9; i += 1) {
    await shot(`settings-de-${i + 1}`, baseSettings({ app_language: "de" }), async (ctx) => {
        await nav("Einstellungen")(ctx);
        await ctx.page.locator(".subnav button").nth(i).click();
    }, undefined, [sizes[0]]);
}
await shot("models-de", baseSettings({ app_language: "de" }), async (ctx) => {
    await settingsGroup("Einstellungen", "Modelle")(ctx);
    await ctx.page.locator('[data-model="whisper-large"] button', { hasText: "Herunterladen" }).click();
    await ctx.fire("model-download-progress", { model_id: "whisper-large", downloaded: 650000000, total: 1624000000, percentage: 40, bytes_per_sec: 8400000 });
}, undefined, [sizes[0]]);
await shot("history-de-playing", baseSettings({ app_language: "de" }), async (ctx) => {
    await nav("Verlauf")(ctx);
    await ctx.page.locator("#page .entry").first().getByRole("button", { name: "Abspielen" }).click();
    await ctx.page.locator("#page .entry audio").waitFor();
}, undefined, [sizes[0]]);
const fresh = () => baseSettings({ onboarding_completed: false, selected_model: "parakeet" });
await shot("onboarding-model", fresh(), async () => undefined);
await shot("onboarding-model-dark-de", baseSettings({ onboarding_completed: false, selected_model: "", app_language: "de", theme: "dark" }), async () => undefined);
answers.korvid_storage_status = () => ({ keys_persistent: true, settings_kept_as: "/home/user/.local/share/korvid/settings_store.json.corrupt-20261217-101500" });
await shot("onboarding-reset", fresh(), async () => undefined, undefined, [sizes[0]]);
answers.korvid_storage_status = () => ({ keys_persistent: true, settings_kept_as: null });
const withLocal = (overrides) => {
    const settings = baseSettings({ onboarding_completed: false, selected_model: "parakeet", ...overrides });
    settings.post_process_providers = [{ id: "korvid_local", label: "Lokal (auf diesem PC)", base_url: "", allow_base_url_edit: false }, ...settings.post_process_providers];
    return settings;
};
answers.korvid_local_llm_status = () => ({ model_name: "Qwen3 4B Instruct", size_bytes: 2497281120, downloaded: false, downloading: false, downloaded_bytes: 0, running: false, gpu: null });
await shot("onboarding-cleanup-local", withLocal({ post_process_provider_id: "korvid_local" }), async ({ page }) => {
    await page.locator("[data-role=next]").click();
});
await shot("onboarding-cleanup-cloud-de", withLocal({ post_process_provider_id: "openai", app_language: "de" }), async ({ page }) => {
    await page.locator("[data-role=next]").click();
}, undefined, [sizes[0]]);
// The key panel: a stored key, and a desktop without a keyring.
const keyed = baseSettings();
keyed.post_process_api_keys.openai = STORED_KEY_MASK;
await shot("settings-key-stored", keyed, settingsGroup("Settings", "API"));
await shot("settings-key-stored-dark", baseSettings({ theme: "dark", post_process_api_keys: { openai: STORED_KEY_MASK } }), settingsGroup("Settings", "API"), undefined, [sizes[0]]);
answers.korvid_storage_status = () => ({ keys_persistent: false, settings_kept_as: null });
await shot("settings-key-memory-de", baseSettings({ app_language: "de" }), settingsGroup("Einstellungen", "API"), undefined, [sizes[0]]);
answers.korvid_storage_status = () => ({ keys_persistent: true, settings_kept_as: null });
await shot("titlebar-hover-close", baseSettings(), async ({ page }) => page.locator(".window-button.close").hover(), undefined, [sizes[0]]);
await shot("onboarding-mic", fresh(), async ({ page }) => {
    for (let i = 0; i < 2; i += 1) await page.locator("[data-role=next]").click();
});
await shot("onboarding-shortcut-de", baseSettings({ onboarding_completed: false, selected_model: "parakeet", app_language: "de" }), async ({ page }) => {
    for (let i = 0; i < 3; i += 1) await page.locator("[data-role=next]").click();
});
await shot("onboarding-try", fresh(), async ({ page, fire }) => {
    for (let i = 0; i < 4; i += 1) await page.locator("[data-role=next]").click();
    await fire("recording-state-event", { phase: "started" });
});
await shot("onboarding-try-de", baseSettings({ onboarding_completed: false, selected_model: "parakeet", app_language: "de" }), async ({ page, fire }) => {
    for (let i = 0; i < 4; i += 1) await page.locator("[data-role=next]").click();
    await fire("transcription-complete-event", { outcome: "typed", audio_seconds: 3.2, wait_seconds: 0.5 });
});
await browser.close();
await server.close();
console.log(`screenshots in ${out}`);
