// Sync status, archive counts and version of the server, and running a sync
// or resync from this page.
import { api as defaultApi, streamSync } from "../api/endpoints";
import { isAbort, type QueryParams } from "../api/client";
import type { Progress, Stats, SyncStats, VersionInfo } from "../api/types";
import { versionMismatch } from "../version";
import { isDesktopStart } from "./prefs.svelte";

declare const __UI_COMMIT__: string;
export const UI_COMMIT: string = typeof __UI_COMMIT__ === "string" ? __UI_COMMIT__ : "unknown";

export interface SyncDeps {
  api: Pick<typeof defaultApi, "getSyncStatus" | "getStats" | "getVersion" | "checkUpdate">;
  stream: typeof streamSync;
  isDesktop: boolean;
  uiCommit: string;
}

export class SyncStore {
  syncing = $state(false);
  progress = $state<Progress | null>(null);
  lastSync = $state<string | null>(null);
  lastSyncStats = $state<SyncStats | null>(null);
  stats = $state<Stats | null>(null);
  serverVersion = $state<VersionInfo | null>(null);
  updateAvailable = $state(false);
  latestVersion = $state<string | null>(null);
  readonly isDesktop: boolean;
  readonly uiCommit: string;
  versionMismatch = $derived(versionMismatch(this.uiCommitValue(), this.serverVersion?.commit ?? ""));

  private deps: SyncDeps;
  private hydrated = false;
  private ownRunCompleted = false;
  private statsParams: QueryParams = {};
  private statsCounter = 0;
  private listeners = new Set<() => void>();
  private abort: AbortController | null = null;

  constructor(deps: SyncDeps) {
    this.deps = deps;
    this.isDesktop = deps.isDesktop;
    this.uiCommit = deps.uiCommit;
  }

  private uiCommitValue(): string {
    return this.deps.uiCommit;
  }

  /** Registers a listener for completed syncs; answers its removal. */
  onSyncComplete(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private notify(): void {
    for (const fn of [...this.listeners]) {
      try {
        fn();
      } catch (e) {
        console.warn("sync listener failed:", e);
      }
    }
  }

  async loadStatus(): Promise<void> {
    try {
      const st = await this.deps.api.getSyncStatus();
      const last = st.last_sync || null;
      if (!this.hydrated) {
        this.hydrated = true;
        this.lastSync = last;
        this.lastSyncStats = st.stats;
        return;
      }
      if (last && last !== this.lastSync) {
        this.lastSync = last;
        this.lastSyncStats = st.stats;
        if (this.ownRunCompleted) {
          this.ownRunCompleted = false;
        } else {
          void this.loadStats();
          this.notify();
        }
      } else if (this.ownRunCompleted) {
        this.ownRunCompleted = false;
      }
    } catch (e) {
      console.warn("loading sync status failed:", e);
    }
  }

  async loadStats(params?: QueryParams): Promise<void> {
    if (params !== undefined) this.statsParams = params;
    const id = ++this.statsCounter;
    try {
      const stats = await this.deps.api.getStats(this.statsParams);
      if (id === this.statsCounter) this.stats = stats;
    } catch (e) {
      console.warn("loading stats failed:", e);
    }
  }

  async loadVersion(): Promise<void> {
    try {
      this.serverVersion = await this.deps.api.getVersion();
    } catch (e) {
      console.warn("loading version failed:", e);
    }
  }

  async checkForUpdate(): Promise<void> {
    if (this.isDesktop) return;
    try {
      const res = await this.deps.api.checkUpdate();
      this.updateAvailable = !!res.update_available;
      this.latestVersion = res.latest_version ?? null;
    } catch (e) {
      console.warn("update check failed:", e);
    }
  }

  /** Runs a sync or resync; false when one already runs from this page. */
  runSync(kind: "sync" | "resync", onDone?: (s: SyncStats) => void, onError?: (e: Error) => void): boolean {
    if (this.syncing) return false;
    this.syncing = true;
    this.progress = null;
    const ctrl = new AbortController();
    this.abort = ctrl;
    void (async () => {
      try {
        const result = await this.deps.stream(kind, (p) => (this.progress = p), ctrl.signal);
        this.lastSyncStats = result;
        void this.loadStats();
        this.syncing = false;
        this.progress = null;
        this.notify();
        this.ownRunCompleted = true;
        void this.loadStatus();
        onDone?.(result);
      } catch (e) {
        if (isAbort(e)) return;
        this.syncing = false;
        this.progress = null;
        onError?.(e instanceof Error ? e : new Error("Sync failed"));
      } finally {
        if (this.abort === ctrl) this.abort = null;
      }
    })();
    return true;
  }

  triggerSync(): boolean {
    return this.runSync("sync");
  }

  triggerResync(onDone?: (s: SyncStats) => void, onError?: (e: Error) => void): boolean {
    return this.runSync("resync", onDone, onError);
  }

  /** Stops a running sync stream (on unmount). */
  cancel(): void {
    this.abort?.abort();
    this.abort = null;
    this.syncing = false;
    this.progress = null;
  }
}

export const syncStore = new SyncStore({
  api: defaultApi,
  stream: streamSync,
  isDesktop: isDesktopStart(),
  uiCommit: UI_COMMIT,
});
