// Page tests of the history page: paging, file transcription and recordings, in headless Chromium
// against the built pages, with a recording bridge answering the commands from fixtures.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { openPages, pageSession, waitForCall } from "./harness.mjs";

const session = pageSession();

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
