// Starred sessions: kept on the server, changed optimistically here, with the
// requests of one session sent in order and a re-read once all are done.
// Stars that older versions kept in browser storage are moved to the server.
import { api as defaultApi } from "../api/endpoints";
import { KEYS, getItem, removeItem, setItem } from "../storage";

export const RETRY_DELAYS = [2000, 4000, 8000];

export interface StarsDeps {
  api: Pick<typeof defaultApi, "listStarred" | "starSession" | "unstarSession" | "bulkStar">;
}

function readLegacy(): string[] {
  const raw = getItem(KEYS.legacyStarred);
  if (raw === null) return [];
  try {
    const arr = JSON.parse(raw);
    return Array.isArray(arr) ? arr.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export class StarsStore {
  ids = $state.raw<Set<string>>(new Set());
  filterOnly = $state(false);
  count = $derived(this.ids.size);

  private deps: StarsDeps;
  private loadPromise: Promise<void> | null = null;
  /** Bumped by every local change; a read that started before a change is stale. */
  private changeCounter = 0;
  /** Bumped by every read; only the newest read may apply. */
  private readCounter = 0;
  /** Local changes not yet confirmed by a read: id → starred. */
  private local = new Map<string, boolean>();
  private queues = new Map<string, Promise<void>>();
  /** Pending retries: one for the first load, one for later re-reads. */
  private retryTimers: Record<"load" | "reread", ReturnType<typeof setTimeout> | null> = { load: null, reread: null };

  constructor(deps: StarsDeps) {
    this.deps = deps;
  }

  isStarred(id: string): boolean {
    return this.ids.has(id);
  }

  private withLocal(base: Iterable<string>): Set<string> {
    const out = new Set(base);
    for (const [id, on] of this.local) {
      if (on) out.add(id);
      else out.delete(id);
    }
    return out;
  }

  /** Reads the stars; answers false on failure. Stale answers are dropped. */
  private async read(): Promise<boolean> {
    const req = ++this.readCounter;
    const changes = this.changeCounter;
    try {
      const res = await this.deps.api.listStarred();
      if (req === this.readCounter && changes === this.changeCounter) {
        this.ids = new Set(res.session_ids ?? []);
        this.local.clear();
      }
      return true;
    } catch (e) {
      console.warn("loading stars failed:", e);
      return false;
    }
  }

  private scheduleRetry(kind: "load" | "reread", attempt: number, fn: (attempt: number) => Promise<void>): void {
    if (attempt >= RETRY_DELAYS.length) return;
    const pending = this.retryTimers[kind];
    if (pending) clearTimeout(pending);
    this.retryTimers[kind] = setTimeout(() => {
      this.retryTimers[kind] = null;
      void fn(attempt + 1);
    }, RETRY_DELAYS[attempt]);
  }

  /** Loads once per page; concurrent callers share the load. */
  load(): Promise<void> {
    if (!this.loadPromise) this.loadPromise = this.loadAttempt(0);
    return this.loadPromise;
  }

  private async loadAttempt(attempt: number): Promise<void> {
    const ok = await this.read();
    if (!ok) {
      // Show what the older key holds meanwhile, with the changes made since.
      this.ids = this.withLocal(readLegacy());
      this.scheduleRetry("load", attempt, (a) => this.loadAttempt(a));
      return;
    }
    await this.migrate();
  }

  private async migrate(): Promise<void> {
    const legacy = readLegacy();
    if (getItem(KEYS.legacyStarred) === null) return;
    const missing = legacy.filter((id) => !this.ids.has(id));
    if (missing.length > 0) {
      try {
        await this.deps.api.bulkStar(missing);
      } catch (e) {
        console.warn("moving stars failed:", e);
        this.ids = this.withLocal([...this.ids, ...missing]);
        return;
      }
    }
    removeItem(KEYS.legacyStarred);
    if (missing.length > 0) await this.reread(0);
  }

  private async reread(attempt: number): Promise<void> {
    const ok = await this.read();
    if (!ok) this.scheduleRetry("reread", attempt, (a) => this.reread(a));
  }

  private change(id: string, on: boolean): void {
    this.changeCounter++;
    this.local.set(id, on);
    const next = new Set(this.ids);
    if (on) next.add(id);
    else next.delete(id);
    this.ids = next;
    if (!on) {
      const legacy = readLegacy();
      if (legacy.includes(id)) setItem(KEYS.legacyStarred, JSON.stringify(legacy.filter((x) => x !== id)));
    }
    const changeAtQueue = this.changeCounter;
    const prev = this.queues.get(id) ?? Promise.resolve();
    const next$ = prev
      .then(() => (on ? this.deps.api.starSession(id) : this.deps.api.unstarSession(id)))
      .catch((e) => console.warn("star request failed:", e))
      .then(() => {
        if (this.queues.get(id) === next$) this.queues.delete(id);
        if (this.queues.size === 0 && changeAtQueue === this.changeCounter) void this.reread(0);
      });
    this.queues.set(id, next$);
  }

  star(id: string): void {
    this.change(id, true);
  }

  unstar(id: string): void {
    this.change(id, false);
  }

  toggle(id: string): void {
    this.change(id, !this.ids.has(id));
  }

  /** Settles when every queued request has been sent (for tests and shutdown). */
  async idle(): Promise<void> {
    while (this.queues.size > 0) await Promise.all([...this.queues.values()]);
  }
}

export const stars = new StarsStore({ api: defaultApi });
