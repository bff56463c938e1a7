// Follows model downloads through the model events so every page shows the same progress.

import { listenPlain } from "./shell";

export type DownloadState = {
    modelId: string;
    phase: "downloading" | "verifying" | "failed";
    downloaded: number;
    total: number;
    percentage: number;
    bytesPerSec: number | null;
    error?: string;
};

const states = new Map<string, DownloadState>();
const listeners = new Set<(modelId: string, state: DownloadState | undefined, finished: boolean) => void>();

function notify(modelId: string, finished = false): void {
    for (const listener of listeners) listener(modelId, states.get(modelId), finished);
}

export function downloadState(modelId: string): DownloadState | undefined {
    return states.get(modelId);
}

export function onDownload(listener: (modelId: string, state: DownloadState | undefined, finished: boolean) => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
}

export function markStarted(modelId: string): void {
    states.set(modelId, { modelId, phase: "downloading", downloaded: 0, total: 0, percentage: 0, bytesPerSec: null });
    notify(modelId);
}

export function markFailed(modelId: string, error: string): void {
    const before = states.get(modelId);
    states.set(modelId, { modelId, phase: "failed", downloaded: before?.downloaded ?? 0, total: before?.total ?? 0, percentage: before?.percentage ?? 0, bytesPerSec: null, error });
    notify(modelId);
}

export function forget(modelId: string): void {
    states.delete(modelId);
    notify(modelId, true);
}

/** Seconds until the download ends at the current rate, or null when no rate is known. */
export function secondsLeft(state: DownloadState): number | null {
    if (!state.bytesPerSec || state.bytesPerSec <= 0 || state.total <= 0) return null;
    return Math.max(0, (state.total - state.downloaded) / state.bytesPerSec);
}

export async function startDownloadEvents(): Promise<void> {
    await listenPlain("model-download-progress", (p) => {
        states.set(p.model_id, {
            modelId: p.model_id,
            phase: "downloading",
            downloaded: p.downloaded,
            total: p.total,
            percentage: p.percentage,
            bytesPerSec: p.bytes_per_sec,
        });
        notify(p.model_id);
    });
    await listenPlain("model-verification-started", (id) => {
        const s = states.get(id);
        states.set(id, { ...(s ?? { modelId: id, downloaded: 0, total: 0, percentage: 100, bytesPerSec: null }), phase: "verifying" });
        notify(id);
    });
    await listenPlain("model-download-complete", (id) => forget(id));
    await listenPlain("model-download-cancelled", (id) => forget(id));
    await listenPlain("model-download-failed", (p) => markFailed(p.model_id, p.error));
}
