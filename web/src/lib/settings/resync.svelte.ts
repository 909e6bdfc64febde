// The full-resync dialog's steps: confirm, progress (the dialog cannot be
// closed then), the result, or the failure with a retry.
import type { Progress, SyncStats } from "../api/types";

export type ResyncStep =
  | { kind: "confirm" }
  | { kind: "running" }
  | { kind: "done"; synced: number; failed: number }
  | { kind: "error"; message: string };

/** The part of the sync-status state the dialog drives. */
export interface ResyncRunner {
  triggerResync(onDone?: (s: SyncStats) => void, onError?: (e: Error) => void): boolean;
}

export const ALREADY_SYNCING = "A sync is already in progress.";

export class ResyncFlow {
  step = $state<ResyncStep>({ kind: "confirm" });
  private runner: ResyncRunner;

  constructor(runner: ResyncRunner) {
    this.runner = runner;
  }

  /** Starts the resync (also the retry after a failure). */
  start(): void {
    this.step = { kind: "running" };
    const started = this.runner.triggerResync(
      (s) => (this.step = { kind: "done", synced: s.synced ?? 0, failed: s.failed ?? 0 }),
      (e) => (this.step = { kind: "error", message: e.message || "Sync failed" }),
    );
    if (!started) this.step = { kind: "error", message: ALREADY_SYNCING };
  }

  /** Whether the close button, Escape and the backdrop may close the dialog. */
  get closable(): boolean {
    return this.step.kind !== "running";
  }
}

/** The line under the spinner: the sessions done of the last progress record. */
export function resyncProgressText(p: Progress | null): string {
  if (!p) return "Preparing...";
  return `Syncing ${p.sessions_done} / ${p.sessions_total} sessions...`;
}

/** The progress bar's width in percent, 0 while the total is unknown. */
export function resyncPercent(p: Progress | null): number {
  if (!p || !(p.sessions_total > 0)) return 0;
  return Math.min(100, Math.max(0, (p.sessions_done / p.sessions_total) * 100));
}
