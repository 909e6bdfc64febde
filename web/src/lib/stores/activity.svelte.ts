// The activity minimap's data: the open session's message counts per time
// bucket, cached per session and reloaded (or marked stale) on live updates.
import { api as defaultApi } from "../api/endpoints";
import { ApiError, isAbort } from "../api/client";
import type { ActivityBucket } from "../api/types";

export interface ActivityDeps {
  api: Pick<typeof defaultApi, "getSessionActivity">;
}

export class ActivityStore {
  buckets = $state.raw<ActivityBucket[]>([]);
  intervalSeconds = $state(0);
  totalMessages = $state(0);
  loading = $state(false);
  loaded = $state(false);
  error = $state<string | null>(null);
  /** The timestamp of the transcript's first visible row (the outlined bucket). */
  firstVisibleTimestamp = $state<string | null>(null);
  sessionId = $state<string | null>(null);
  private stale = false;
  private abort: AbortController | null = null;
  private deps: ActivityDeps;

  constructor(deps: ActivityDeps) {
    this.deps = deps;
  }

  /** Loads a session's activity unless it is already loaded and current. */
  async load(id: string): Promise<void> {
    if (this.sessionId === id && (this.loading || (this.loaded && !this.stale))) return;
    if (this.sessionId !== id) this.reset(id);
    await this.fetch(id);
  }

  /** Loads the open session's activity again. */
  async reload(): Promise<void> {
    if (this.sessionId) await this.fetch(this.sessionId);
  }

  /** Marks the cached activity as out of date; the next load fetches it. */
  invalidate(): void {
    this.stale = true;
  }

  clear(): void {
    this.reset(null);
  }

  private reset(id: string | null): void {
    this.abort?.abort();
    this.abort = null;
    this.sessionId = id;
    this.buckets = [];
    this.intervalSeconds = 0;
    this.totalMessages = 0;
    this.loading = false;
    this.loaded = false;
    this.error = null;
    this.stale = false;
    this.firstVisibleTimestamp = null;
  }

  private async fetch(id: string): Promise<void> {
    this.abort?.abort();
    const ctrl = new AbortController();
    this.abort = ctrl;
    this.loading = true;
    this.error = null;
    try {
      const r = await this.deps.api.getSessionActivity(id, ctrl.signal);
      if (this.abort !== ctrl || this.sessionId !== id) return;
      this.buckets = r.buckets ?? [];
      this.intervalSeconds = r.interval_seconds ?? 0;
      this.totalMessages = r.total_messages ?? 0;
      this.loaded = true;
      this.stale = false;
    } catch (e) {
      if (isAbort(e) || this.abort !== ctrl) return;
      this.error = errorText(e, "Failed to load activity");
    } finally {
      if (this.abort === ctrl) {
        this.loading = false;
        this.abort = null;
      }
    }
  }
}

/** The server's {"error"} text of a failed call, else the fallback. */
export function errorText(e: unknown, fallback: string): string {
  if (e instanceof ApiError && e.text) {
    try {
      const body = JSON.parse(e.text) as { error?: unknown };
      if (typeof body.error === "string" && body.error) return body.error;
    } catch {
      // not JSON
    }
  }
  return fallback;
}

/** Index of the bucket whose time range holds the timestamp; -1 when none. */
export function bucketIndexFor(buckets: ActivityBucket[], timestamp: string | null): number {
  if (!timestamp) return -1;
  const t = Date.parse(timestamp);
  if (Number.isNaN(t)) return -1;
  for (let i = 0; i < buckets.length; i++) {
    const start = Date.parse(buckets[i].start_time);
    const end = Date.parse(buckets[i].end_time);
    const last = i === buckets.length - 1;
    if (t >= start && (t < end || (last && t <= end))) return i;
  }
  return -1;
}

export const activityStore = new ActivityStore({ api: defaultApi });
