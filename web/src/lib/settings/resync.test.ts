import { describe, expect, it } from "vitest";
import { SyncStore } from "../stores/sync.svelte";
import type { Progress, SyncStats } from "../api/types";
import { ALREADY_SYNCING, ResyncFlow, resyncPercent, resyncProgressText } from "./resync.svelte";

/** A sync-status state whose stream the test finishes by hand. */
function store() {
  let finish: (r: SyncStats | Error) => void = () => undefined;
  let progress: (p: Progress) => void = () => undefined;
  const kinds: string[] = [];
  const s = new SyncStore({
    api: {
      getSyncStatus: async () => ({ last_sync: "", stats: null }),
      getStats: async () => ({ session_count: 0, message_count: 0, project_count: 0, machine_count: 0, earliest_session: null }),
      getVersion: async () => ({ version: "1", commit: "c", build_date: "" }),
      checkUpdate: async () => ({ update_available: false }),
    },
    stream: (kind, onProgress) => {
      kinds.push(kind);
      progress = onProgress;
      return new Promise((resolve, reject) => {
        finish = (r) => (r instanceof Error ? reject(r) : resolve(r));
      });
    },
    isDesktop: false,
    uiCommit: "c",
  });
  return { s, kinds, finish: (r: SyncStats | Error) => finish(r), progress: (p: Progress) => progress(p) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const progressAt = (done: number, total: number): Progress => ({
  phase: "syncing",
  projects_total: 1,
  projects_done: 0,
  sessions_total: total,
  sessions_done: done,
  messages_indexed: 0,
});

describe("ResyncFlow", () => {
  it("runs a resync: progress cannot be closed, the result can", async () => {
    const { s, kinds, finish, progress } = store();
    const flow = new ResyncFlow(s);
    expect(flow.step).toEqual({ kind: "confirm" });
    expect(flow.closable).toBe(true);

    flow.start();
    expect(kinds).toEqual(["resync"]);
    expect(flow.step.kind).toBe("running");
    expect(flow.closable).toBe(false);
    progress(progressAt(3, 12));
    expect(resyncProgressText(s.progress)).toBe("Syncing 3 / 12 sessions...");

    finish({ synced: 11, failed: 1, total_sessions: 12 });
    await tick();
    expect(flow.step).toEqual({ kind: "done", synced: 11, failed: 1 });
    expect(flow.closable).toBe(true);
    expect(s.syncing).toBe(false);
  });

  it("shows the failure and starts again on retry", async () => {
    const { s, kinds, finish } = store();
    const flow = new ResyncFlow(s);
    flow.start();
    finish(new Error("Sync request failed: 500"));
    await tick();
    expect(flow.step).toEqual({ kind: "error", message: "Sync request failed: 500" });
    expect(flow.closable).toBe(true);

    flow.start();
    expect(kinds).toEqual(["resync", "resync"]);
    finish({ synced: 4 });
    await tick();
    expect(flow.step).toEqual({ kind: "done", synced: 4, failed: 0 });
  });

  it("refuses while another sync of this page runs, and leaves that sync alone", async () => {
    const { s, kinds, finish } = store();
    s.triggerSync();
    const flow = new ResyncFlow(s);
    flow.start();
    expect(flow.step).toEqual({ kind: "error", message: ALREADY_SYNCING });
    expect(kinds).toEqual(["sync"]);
    expect(s.syncing).toBe(true);
    finish({ synced: 1 });
    await tick();
    // the other sync's end does not touch the dialog
    expect(flow.step).toEqual({ kind: "error", message: ALREADY_SYNCING });
  });
});

describe("resync progress", () => {
  it.each<[Progress | null, string, number]>([
    [null, "Preparing...", 0],
    [progressAt(0, 0), "Syncing 0 / 0 sessions...", 0],
    [progressAt(5, 20), "Syncing 5 / 20 sessions...", 25],
    [progressAt(20, 20), "Syncing 20 / 20 sessions...", 100],
    // counts from a pass that found more than it first counted
    [progressAt(25, 20), "Syncing 25 / 20 sessions...", 100],
  ])("%j", (p, text, percent) => {
    expect(resyncProgressText(p)).toBe(text);
    expect(resyncPercent(p)).toBe(percent);
  });
});
