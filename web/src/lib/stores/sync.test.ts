import { describe, expect, it, vi } from "vitest";
import type { SyncStatus } from "../api/types";
import { SyncStore, type SyncDeps } from "./sync.svelte";

function make(statuses: SyncStatus[], stream?: SyncDeps["stream"]) {
  const api = {
    getSyncStatus: vi.fn(async () => statuses.shift() ?? { last_sync: "", stats: null }),
    getStats: vi.fn(async () => ({ session_count: 1, message_count: 2, project_count: 1, machine_count: 1, earliest_session: null })),
    getVersion: vi.fn(async () => ({ version: "1.0", commit: "abc", build_date: "" })),
    checkUpdate: vi.fn(async () => ({ update_available: true, latest_version: "2.0" })),
  };
  const store = new SyncStore({
    api,
    stream: stream ?? (vi.fn(async () => ({ synced: 1 })) as unknown as SyncDeps["stream"]),
    isDesktop: false,
    uiCommit: "abc",
  });
  const completions: number[] = [];
  store.onSyncComplete(() => completions.push(1));
  return { store, api, completions };
}

describe("SyncStore status", () => {
  it("only hydrates on the first answer, then reacts to a new last_sync once", async () => {
    const { store, api, completions } = make([
      { last_sync: "t1", stats: null },
      { last_sync: "t1", stats: null },
      { last_sync: "t2", stats: { synced: 3 } },
      { last_sync: "t2", stats: { synced: 3 } },
    ]);
    await store.loadStatus();
    expect(store.lastSync).toBe("t1");
    expect(completions).toHaveLength(0);
    await store.loadStatus();
    expect(completions).toHaveLength(0);
    await store.loadStatus();
    expect(completions).toHaveLength(1);
    expect(store.lastSyncStats).toEqual({ synced: 3 });
    await store.loadStatus();
    expect(completions).toHaveLength(1);
    expect(api.getStats).toHaveBeenCalledTimes(1);
  });

  it("a sync from this page notifies once, not again on the next status", async () => {
    const { store, completions } = make([
      { last_sync: "t1", stats: null },
      { last_sync: "t2", stats: null },
      { last_sync: "t2", stats: null },
    ]);
    await store.loadStatus();
    expect(store.runSync("sync")).toBe(true);
    expect(store.runSync("sync")).toBe(false);
    await vi.waitFor(() => expect(store.syncing).toBe(false));
    await vi.waitFor(() => expect(store.lastSync).toBe("t2"));
    await store.loadStatus();
    expect(completions).toHaveLength(1);
  });

  it("reports a failed sync to the error callback and clears the state", async () => {
    const { store } = make([], vi.fn(async () => Promise.reject("not an Error")) as unknown as SyncDeps["stream"]);
    const errors: string[] = [];
    store.runSync("resync", undefined, (e) => errors.push(e.message));
    await vi.waitFor(() => expect(errors).toEqual(["Sync failed"]));
    expect(store.syncing).toBe(false);
    expect(store.progress).toBeNull();
  });

  it("compares commits and reads the update check", async () => {
    const { store } = make([]);
    expect(store.versionMismatch).toBe(false);
    await store.loadVersion();
    await store.checkForUpdate();
    expect(store.versionMismatch).toBe(false);
    expect(store.updateAvailable).toBe(true);
    expect(store.latestVersion).toBe("2.0");
  });
});
