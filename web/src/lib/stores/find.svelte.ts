// Find in the open session: the query, the matching ordinals from the
// server, and the current match. A search runs 150 ms after the last change
// of the query, the session or its message count.
import { api as defaultApi } from "../api/endpoints";
import { isAbort } from "../api/client";

export const FIND_DELAY_MS = 150;

export interface FindDeps {
  api: Pick<typeof defaultApi, "searchSession">;
  /** Brings a matching ordinal into view (loading older pages first). */
  goTo?: (ordinal: number) => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}

export class FindStore {
  isOpen = $state(false);
  query = $state("");
  matches = $state.raw<number[]>([]);
  currentMatchIndex = $state(-1);
  loading = $state(false);

  private deps: FindDeps;
  private timer: unknown = null;
  private abort: AbortController | null = null;
  private last: { query: string; sessionId: string | null; count: number } | null = null;
  /** Bumped to move the focus to the field (the find button, Mod+F, "/"). */
  focusRequest = $state(0);

  constructor(deps: FindDeps) {
    this.deps = deps;
  }

  /** Installs how a match is brought into view (the transcript list does this). */
  setNavigator(fn: ((ordinal: number) => void) | undefined): void {
    this.deps.goTo = fn;
  }

  get currentOrdinal(): number | null {
    return this.currentMatchIndex >= 0 ? (this.matches[this.currentMatchIndex] ?? null) : null;
  }

  open(): void {
    this.isOpen = true;
    this.focusRequest++;
  }

  close(): void {
    this.cancel();
    this.isOpen = false;
    this.query = "";
    this.matches = [];
    this.currentMatchIndex = -1;
    this.loading = false;
    this.last = null;
  }

  toggle(): void {
    if (this.isOpen) this.close();
    else this.open();
  }

  setQuery(q: string): void {
    this.query = q;
  }

  next(): void {
    this.step(1);
  }

  prev(): void {
    this.step(-1);
  }

  private step(d: 1 | -1): void {
    const n = this.matches.length;
    if (n === 0) return;
    const i = this.currentMatchIndex < 0 ? (d > 0 ? 0 : n - 1) : (this.currentMatchIndex + d + n) % n;
    this.currentMatchIndex = i;
    this.deps.goTo?.(this.matches[i]);
  }

  private cancel(): void {
    if (this.timer !== null) (this.deps.clearTimer ?? clearTimeout)(this.timer as ReturnType<typeof setTimeout>);
    this.timer = null;
    this.abort?.abort();
    this.abort = null;
  }

  /**
   * Called whenever the query, the open session or its message count may
   * have changed; schedules a search when one of them did.
   */
  update(sessionId: string | null, messageCount: number): void {
    if (!sessionId) {
      if (this.isOpen) this.close();
      return;
    }
    const q = this.query;
    const prev = this.last;
    if (prev && prev.query === q && prev.sessionId === sessionId && prev.count === messageCount) return;
    const onlyCount = prev !== null && prev.query === q && prev.sessionId === sessionId;
    this.last = { query: q, sessionId, count: messageCount };
    this.cancel();
    if (q.trim() === "") {
      this.matches = [];
      this.currentMatchIndex = -1;
      this.loading = false;
      return;
    }
    this.loading = true;
    const keepOrdinal = onlyCount ? this.currentOrdinal : null;
    const ctrl = new AbortController();
    this.abort = ctrl;
    this.timer = (this.deps.setTimer ?? setTimeout)(() => {
      this.timer = null;
      void this.run(sessionId, q, ctrl, keepOrdinal);
    }, FIND_DELAY_MS);
  }

  private async run(sessionId: string, q: string, ctrl: AbortController, keepOrdinal: number | null): Promise<void> {
    try {
      const res = await this.deps.api.searchSession(sessionId, q, ctrl.signal);
      if (ctrl.signal.aborted || this.abort !== ctrl) return;
      const ordinals = res.ordinals ?? [];
      this.matches = ordinals;
      const kept = keepOrdinal !== null ? ordinals.indexOf(keepOrdinal) : -1;
      if (kept !== -1) {
        this.currentMatchIndex = kept;
      } else {
        this.currentMatchIndex = ordinals.length > 0 ? 0 : -1;
        if (ordinals.length > 0) this.deps.goTo?.(ordinals[0]);
      }
    } catch (e) {
      if (!isAbort(e)) console.warn("find failed:", e);
    } finally {
      if (this.abort === ctrl) {
        this.loading = false;
        this.abort = null;
      }
    }
  }

  /** The counter text: "…", "No results" or "{current} of {total}". */
  get counter(): string {
    if (this.loading) return "…";
    if (this.query.trim() === "") return "";
    if (this.matches.length === 0) return "No results";
    return `${this.currentMatchIndex + 1} of ${this.matches.length}`;
  }
}

export const findStore = new FindStore({ api: defaultApi });
