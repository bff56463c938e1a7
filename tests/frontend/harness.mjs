// Page-test harness: serves the built pages on 127.0.0.1, starts headless Chromium and puts a
// recording bridge in place of the shell's `__KORVID__`. Every command the page invokes is
// recorded here in Node and answered by the test's handler; events are sent into the page as
// the shell would send them. The shell's own services are there too: `pickFile` is recorded as
// the call "pickFile" and answered by `answers.pickFile`, `windowControl` as "windowControl"; `assetUrl` names the page's own
// origin, whose "/.recordings/<path>" requests `answers.recording(path)` answers with bytes.

import { after, before } from "node:test";
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../../frontend/node_modules/playwright-core/index.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = process.env.KORVID_FRONTEND_DIST ?? path.resolve(here, "../../frontend/dist");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

export async function startServer() {
    if (!fs.existsSync(path.join(distDir, "index.html"))) {
        throw new Error(`The built pages are missing: ${distDir}/index.html (build the target korvid_frontend first)`);
    }
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, "http://127.0.0.1");
        const file = path.normalize(path.join(distDir, url.pathname === "/" ? "index.html" : url.pathname));
        if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
        fs.createReadStream(file).pipe(res);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
    const executablePath = "/usr/bin/chromium";
    if (!fs.existsSync(executablePath)) throw new Error(`${executablePath} is missing; scripts/setup.sh installs the Debian package chromium`);
    return chromium.launch({ executablePath, headless: true, args: ["--no-sandbox", "--disable-gpu"], timeout: 60000 });
}

/**
 * The served pages and one browser for the tests of a file: started before its first test,
 * closed after its last. Each file has its own, on a free port, so files run side by side.
 */
export function pageSession() {
    const session = { browser: null, server: null };
    before(async () => {
        session.server = await startServer();
        session.browser = await launchBrowser();
    });
    after(async () => {
        await session.browser?.close();
        await session.server?.close();
    });
    return session;
}

/** Opens a group of the settings page by its name. */
export async function openSettings(page, group) {
    await page.locator("nav.tabs").getByRole("button", { name: "Settings" }).click();
    await page.locator(".subnav").getByRole("button", { name: group, exact: true }).click();
}

/** A promise and the function that resolves it, for answers the test gives later. */
export function deferred() {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    return { promise, resolve };
}

/** What the core shows in place of a stored API key. */
export const STORED_KEY_MASK = "\u2022".repeat(8);

/** Settings as a fresh core would answer them, with the parts the pages read. */
export function baseSettings(overrides = {}) {
    return {
        onboarding_completed: true,
        app_language: "en",
        theme: "light",
        selected_model: "small",
        selected_language: "auto",
        spoken_languages: [],
        shortcut_activation: "hold_or_toggle",
        hold_threshold_ms: 300,
        keyboard_implementation: "shell",
        bindings: {
            transcribe: { id: "transcribe", name: "Transcribe", description: "Converts your speech into text.", default_binding: "ctrl+space", current_binding: "ctrl+space" },
        },
        paste_method: "ctrl_v",
        clipboard_handling: "dont_modify",
        post_process_enabled: false,
        post_process_provider_id: "openai",
        post_process_providers: [{ id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false }, { id: "custom", label: "Custom", base_url: "http://localhost:11434/v1", allow_base_url_edit: true, api_format: "openai" }],
        post_process_api_keys: { openai: "", custom: "" },
        post_process_models: { openai: "" },
        post_process_prompts: [{ id: "default", name: "Improve", prompt: "Clean up ${output}" }],
        post_process_selected_prompt_id: "default",
        history_limit: 100,
        recording_retention_period: "preserve_limit",
        overlay_style: "minimal",
        overlay_position: "bottom",
        log_level: "info",
        model_unload_timeout: "never",
        korvid: {
            enabled: true, cleanup_level: "light", styles: { personal: "casual", work: "formal", email: "formal", other: "casual" },
            dictionary: "", snippets: [], app_rules: [], llm_in_terminal: false, send_app_context: true, send_previous_dictation: false,
            min_words_for_llm: 3, command_mode_enabled: false, latency_log: true, collect_training_data: false, user_name: "",
            paste_into_start_field: true, return_after_paste: false, accent: "nacht", translucency: "off", transparency: 0, detail_color: "",
            accent_strength: 50, pill_style: "", cloud_asr_enabled: false, cloud_asr_base_url: "https://api.groq.com/openai/v1", cloud_asr_api_key: "",
            cloud_asr_model: "whisper-large-v3", window_controls: "windows", mic_environment: "normal", mic_sensitivity: 60, noise_filter_strength: 40,
            voice_focus: 20, pill_size: 100,
        },
        ...overrides,
    };
}

export function model(id, overrides = {}) {
    return {
        id, name: `Model ${id}`, description: `The ${id} model.`, filename: `${id}.bin`, source: { Url: { url: `https://example.invalid/${id}.bin`, sha256: null } },
        size_mb: 480, is_downloaded: true, is_downloading: false, partial_size: 0, accuracy_score: 0.7, speed_score: 0.6, supports_translation: false,
        is_recommended: false, supported_languages: ["en", "de"], supports_language_selection: true, is_custom: false, supports_streaming: false,
        supports_language_detection: true, ...overrides,
    };
}

/** Answers for every command a page may call at start; a test overrides what it needs. */
export function defaultAnswers(settings) {
    return {
        get_app_settings: () => settings,
        get_active_notices: () => [],
        get_available_models: () => [model("small")],
        get_current_model: () => settings.selected_model ?? "",
        get_retired_models: () => [],
        is_language_detector_downloaded: () => true,
        get_model_load_status: () => ({ is_loaded: false, current_model: null }),
        is_model_loading: () => false,
        korvid_today_stats: () => ({ dictations: 4, words: 57, avg_total_ms: 1234, recent_words: [5, 12, 30, 10] }),
        get_history_entries: () => ({ entries: [], has_more: false }),
        get_available_microphones: () => [{ index: "0", name: "USB Mic", is_default: true }],
        get_available_output_devices: () => [{ index: "0", name: "Speakers", is_default: true }],
        get_available_typing_tools: () => ["auto", "xdotool"],
        get_language_status: () => ({ kind: "auto" }),
        get_app_dir_path: () => "/home/user/.local/share/korvid",
        korvid_storage_status: () => ({ keys_persistent: true, settings_kept_as: null }),
        windowControl: () => false,
        get_log_dir_path: () => "/home/user/.local/share/korvid/logs",
        get_session_diagnostics: () => sessionDiagnostics("x11"),
    };
}

const MECHANISMS = ["wl_seat", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1", "ext_data_control_manager_v1",
    "zwlr_foreign_toplevel_manager_v1", "zwlr_layer_shell_v1", "org.freedesktop.portal.RemoteDesktop", "org.freedesktop.portal.GlobalShortcuts"];

/** A capability record as `get_session_diagnostics` answers it: "x11", "sway", "gnome" or "gnome43" (no GlobalShortcuts). */
export function sessionDiagnostics(desktop) {
    const versions = {
        x11: {},
        sway: { wl_seat: 7, zwp_virtual_keyboard_manager_v1: 1, zwlr_data_control_manager_v1: 2, zwlr_foreign_toplevel_manager_v1: 3, zwlr_layer_shell_v1: 4 },
        gnome: { wl_seat: 8, "org.freedesktop.portal.RemoteDesktop": 2, "org.freedesktop.portal.GlobalShortcuts": 1 },
        gnome43: { wl_seat: 8, "org.freedesktop.portal.RemoteDesktop": 2 },
    }[desktop];
    const roads = {
        x11: { typing: "xtest", clipboard: "x11_selection", shortcuts: "key_hook", foreground_app: "x11_windows", overlay: "x11_window" },
        sway: { typing: "virtual_keyboard", clipboard: "data_control", shortcuts: "compositor_binding", foreground_app: "foreign_toplevel", overlay: "layer_shell" },
        gnome: { typing: "remote_desktop_portal", clipboard: "none", shortcuts: "global_shortcuts_portal", foreground_app: "none", overlay: "none" },
        gnome43: { typing: "remote_desktop_portal", clipboard: "none", shortcuts: "custom_shortcut", foreground_app: "none", overlay: "none" },
    }[desktop];
    return {
        session: desktop === "x11" ? "x11" : "wayland",
        reason: desktop === "x11" ? "no Wayland display" : "WAYLAND_DISPLAY=wayland-1 answers",
        display: desktop === "x11" ? "" : "/run/user/1000/wayland-1",
        desktop: desktop === "gnome43" ? "gnome" : desktop,
        mechanisms: MECHANISMS.map((name) => ({ interface: name, version: versions[name] ?? null })),
        roads,
    };
}

/**
 * Opens the pages with a recording bridge. `answers` maps a command name to a function of its
 * arguments that returns the value, throws `{ error }` for the command's error text, or returns
 * a promise. Unknown commands answer null. `path` opens another page than the main window's
 * ("src/overlay/index.html").
 */
export async function openPages(browser, server, { answers = {}, settings = baseSettings(), systemLanguages = ["en-US"], viewport = { width: 720, height: 644 }, path: pagePath = "" } = {}) {
    const page = await browser.newPage({ viewport });
    const calls = [];
    const all = { ...defaultAnswers(settings), ...answers };
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
    await page.exposeFunction("__korvidInvoke", async (command, args, withArgs) => {
        calls.push(withArgs ? { command, args } : { command });
        const answer = all[command];
        try {
            return { ok: answer ? ((await answer(args ?? {})) ?? null) : null };
        } catch (e) {
            if (e && typeof e.error === "string") return { error: e.error };
            throw e;
        }
    });
    await page.route((url) => url.pathname.startsWith("/.recordings/"), async (route) => {
        const asked = decodeURIComponent(new URL(route.request().url()).pathname.slice("/.recordings".length));
        const body = all.recording ? await all.recording(asked) : undefined;
        if (body === undefined) await route.fulfill({ status: 404, body: "" });
        else await route.fulfill({ status: 200, contentType: "audio/wav", body });
    });
    await page.addInitScript(({ languages }) => {
        window.__VESKO_SYSTEM_LANGUAGES__ = { languages, chinese_script: null };
        const listeners = new Map();
        window.__korvidFire = (name, payload) => {
            for (const handler of [...(listeners.get(name) ?? [])]) handler({ event: name, payload });
            return (listeners.get(name) ?? new Set()).size;
        };
        window.__korvidListening = (name) => (listeners.get(name) ?? new Set()).size;
        globalThis.__KORVID__ = {
            async invoke(command, args) {
                const answer = await window.__korvidInvoke(command, args ?? null, arguments.length > 1);
                if ("error" in answer) throw answer.error;
                return answer.ok;
            },
            async listen(name, handler) {
                if (!listeners.has(name)) listeners.set(name, new Set());
                listeners.get(name).add(handler);
                return () => listeners.get(name).delete(handler);
            },
            async emit(name, payload) {
                window.__korvidFire(name, payload);
            },
            async pickFile(options) {
                const answer = await window.__korvidInvoke("pickFile", options ?? null, true);
                if ("error" in answer) throw new Error(answer.error);
                return answer.ok;
            },
            assetUrl(path) {
                return `${location.origin}/.recordings${String(path).split("/").map(encodeURIComponent).join("/")}`;
            },
            async windowControl(action, edge) {
                const answer = await window.__korvidInvoke("windowControl", edge === undefined ? { action } : { action, edge }, true);
                if ("error" in answer) throw new Error(answer.error);
                return answer.ok;
            },
        };
    }, { languages: systemLanguages });
    await page.goto(server.url + pagePath);
    const fire = async (name, payload) => {
        await page.waitForFunction((n) => window.__korvidListening(n) > 0, name, { timeout: 10000 });
        return page.evaluate(([n, p]) => window.__korvidFire(n, p), [name, payload]);
    };
    return { page, calls, fire, problems, names: () => calls.map((c) => c.command) };
}

/** Resolves once a command with that name was recorded; gives back the call. */
export async function waitForCall(calls, command, predicate = () => true, timeout = 10000) {
    const start = Date.now();
    for (;;) {
        const found = calls.find((c) => c.command === command && predicate(c));
        if (found) return found;
        if (Date.now() - start > timeout) throw new Error(`no call of ${command} within ${timeout} ms; calls: ${calls.map((c) => c.command).join(", ")}`);
        await new Promise((r) => setTimeout(r, 25));
    }
}
