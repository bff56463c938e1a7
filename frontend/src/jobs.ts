// Background transcription jobs as "transcription-job" reports them, by history entry id.

import { events, type TranscriptionJobStatus } from "./bindings";

const jobs = new Map<number, TranscriptionJobStatus>();
const listeners = new Set<() => void>();

export function jobList(): [number, TranscriptionJobStatus][] {
    return [...jobs.entries()];
}

export function jobOf(entryId: number): TranscriptionJobStatus | undefined {
    return jobs.get(entryId);
}

export function onJobs(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
}

export function setJob(entryId: number, status: TranscriptionJobStatus | undefined): void {
    if (status === undefined || status.state === "finished") jobs.delete(entryId);
    else jobs.set(entryId, status);
    for (const listener of listeners) listener();
}

export async function startJobEvents(): Promise<void> {
    await events.transcriptionJob.listen((event) => setJob(event.payload.entry_id, event.payload.status));
}
