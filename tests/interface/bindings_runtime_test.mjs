// Runs the committed bindings module against a stub of the shell bridge: the argument objects
// and their camelCase keys, invocation without an object, the three result shapes, the rethrow
// of a failed invocation, and the events object with its window-bound form.
//   node bindings_runtime_test.mjs <frontend folder>
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const frontend = resolve(process.argv[2]);
const ts = createRequire(join(frontend, "package.json"))("typescript");
const source = readFileSync(join(frontend, "src", "bindings.ts"), "utf8");
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
const dir = mkdtempSync(join(tmpdir(), "korvid-bindings-"));
const file = join(dir, "bindings.mjs");
writeFileSync(file, js);

const calls = [];
const listeners = [];
let answer = () => null;
globalThis.__KORVID__ = {
  invoke: async (...call) => { calls.push(call); return answer(call); },
  listen: async (event, handler, target) => {
    const entry = { event, handler, target, live: true };
    listeners.push(entry);
    return () => { entry.live = false; };
  },
  emit: async (event, payload, target) => { calls.push(["emit", event, payload, target]); },
};
const fire = (event, payload) => listeners.filter((l) => l.live && l.event === event).forEach((l) => l.handler({ event, payload }));

try {
  const { commands, events } = await import(pathToFileURL(file).href);

  // Arguments travel as one object with camelCase keys; none means no object at all.
  await commands.changePostProcessBaseUrlSetting("openai", "https://x");
  await commands.startVeskoKeysRecording("transcribe");
  await commands.updateKorvidSettings({ enabled: true });
  await commands.getHistoryEntries(null, 30);
  await commands.getAppSettings();
  assert.deepEqual(calls, [
    ["change_post_process_base_url_setting", { providerId: "openai", baseUrl: "https://x" }],
    ["start_vesko_keys_recording", { bindingId: "transcribe" }],
    ["update_korvid_settings", { korvid: { enabled: true } }],
    ["get_history_entries", { cursor: null, limit: 30 }],
    ["get_app_settings"],
  ]);

  // Value or error: {status, data} or {status, error}; a failure of the invocation itself is rethrown.
  answer = () => ({ success: true, binding: null, error: null });
  assert.deepEqual(await commands.changeBinding("transcribe", "ctrl+space"),
    { status: "ok", data: { success: true, binding: null, error: null } });
  answer = () => null;
  assert.deepEqual(await commands.changeThemeSetting("dark"), { status: "ok", data: null });
  answer = () => { throw "Binding cannot be empty"; };
  assert.deepEqual(await commands.changeBinding("transcribe", " "), { status: "error", error: "Binding cannot be empty" });
  answer = () => { throw new TypeError("bridge gone"); };
  await assert.rejects(commands.changeBinding("transcribe", "x"), TypeError);
  // Plain values and nothing resolve without a status object.
  answer = () => true;
  assert.equal(await commands.isPortable(), true);
  assert.equal(await commands.cancelOperation(), undefined);
  assert.equal(Object.keys(commands).length, 154);

  // Events: seven keys with their names; listen, once and emit, for all windows or one.
  assert.deepEqual(Object.keys(events).sort(), ["historyUpdatePayload", "noticesChanged", "recordingStateEvent",
    "streamPhaseEvent", "streamTextEvent", "transcriptionCompleteEvent", "transcriptionJob"]);
  const seen = [];
  const unlisten = await events.historyUpdatePayload.listen((e) => seen.push(e.payload));
  let onceCount = 0;
  await events.transcriptionJob.once(() => onceCount++);
  fire("history-update-payload", { action: "deleted", id: 7 });
  fire("transcription-job", { entry_id: 1, status: { state: "queued" } });
  fire("transcription-job", { entry_id: 1, status: { state: "finished" } });
  unlisten();
  fire("history-update-payload", { action: "deleted", id: 8 });
  assert.deepEqual(seen, [{ action: "deleted", id: 7 }]);
  assert.equal(onceCount, 1);

  await events.streamTextEvent({ label: "recording_overlay" }).listen(() => {});
  assert.equal(listeners.at(-1).event, "stream-text-event");
  assert.equal(listeners.at(-1).target, "recording_overlay");
  calls.length = 0;
  await events.noticesChanged.emit({ notices: [], raised: null });
  assert.deepEqual(calls, [["emit", "notices-changed", { notices: [], raised: null }, undefined]]);
  console.log("bindings behave as described");
} finally {
  rmSync(dir, { recursive: true, force: true });
}
