// Type-level checks of the bindings' shapes; compiled with `tsc --noEmit`, never run.
import { commands, events } from "../../frontend/src/bindings";
import type { AppSettings, BindingResponse, HistoryUpdatePayload, ModelInfo, Result, TranscriptionJobStatus } from "../../frontend/src/bindings";

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends (<T>() => T extends B ? 1 : 2) ? true : false;
function assertType<T extends true>(): T | undefined { return undefined; }

assertType<Equal<Awaited<ReturnType<typeof commands.changeBinding>>, Result<BindingResponse, string>>>();
assertType<Equal<Awaited<ReturnType<typeof commands.getModelInfo>>, Result<ModelInfo | null, string>>>();
assertType<Equal<Awaited<ReturnType<typeof commands.changeThemeSetting>>, Result<null, string>>>();
assertType<Equal<Awaited<ReturnType<typeof commands.cancelOperation>>, void>>();
assertType<Equal<Awaited<ReturnType<typeof commands.isPortable>>, boolean>>();
assertType<Equal<Parameters<typeof commands.getHistoryEntries>, [cursor: number | null, limit: number | null]>>();
assertType<Equal<Parameters<typeof commands.dismissNotice>[0], "dictation" | "file" | "model" | "shortcut">>();

// Every settings key may be missing; the profile's keys may not.
const partial: AppSettings = {};
// @ts-expect-error: a profile needs all of its keys
const profile: AppSettings = { korvid: { enabled: true } };

// The payloads are the described unions.
const added: HistoryUpdatePayload = { action: "deleted", id: 7 };
// @ts-expect-error: "deleted" carries an id, not an entry
const wrong: HistoryUpdatePayload = { action: "deleted", entry: null };
const running: TranscriptionJobStatus = { state: "running", percent: 42 };
events.transcriptionJob.listen((event) => event.payload.entry_id);

export { partial, profile, added, wrong, running };
