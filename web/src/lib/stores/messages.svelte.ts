// The open transcript's messages: loaded in pages of 1000 (only the newest
// page first for very long sessions, older pages on demand), appended to on
// live updates, and replaced on a full reload.
//
// Stored ordinals may have gaps (a message that only carried tool results is
// folded into its call and keeps no row), so counts are compared with the
// session's "message_count", never with ordinals.
import { api as defaultApi } from "../api/endpoints";
import { isAbort } from "../api/client";
import type { Message } from "../api/types";
import { mainModel } from "../transcript/display";
import { clearSegmentCaches } from "../transcript/segments";

export const PAGE = 1000;
export const PROGRESSIVE_THRESHOLD = 20_000;

export interface MessagesDeps {
  api: Pick<typeof defaultApi, "getSessionDetail" | "getMessages">;
}

export class MessagesStore {
  messages = $state.raw<Message[]>([]);
  loading = $state(false);
  /** The session whose transcript is loaded (or loading). */
  sessionId = $state<string | null>(null);
  /** True once the first load of the session has completed. */
  loaded = $state(false);
  /** The session's stored message count as of the last load or update. */
  messageCount = $state(0);
  hasOlder = $state(false);
  loadingOlder = $state(false);
  mainModel = $state("");

  private deps: MessagesDeps;
  private abort: AbortController | null = null;
  private loadPromise: Promise<void> | null = null;
  private olderChain: Promise<void> = Promise.resolve();
  private reloadRunning: Promise<void> | null = null;
  private reloadAgain = false;

  constructor(deps: MessagesDeps) {
    this.deps = deps;
  }

  private current(id: string, signal: AbortSignal): boolean {
    return this.sessionId === id && !signal.aborted;
  }

  /** Opens a session's transcript; nothing happens when it is already loaded or loading. */
  loadSession(id: string): Promise<void> {
    if (this.sessionId === id && (this.loading || this.loaded)) return this.loadPromise ?? Promise.resolve();
    this.clear();
    this.sessionId = id;
    this.loading = true;
    const ctrl = new AbortController();
    this.abort = ctrl;
    const p = this.firstLoad(id, ctrl.signal);
    this.loadPromise = p;
    return p;
  }

  private async detailCount(id: string, signal: AbortSignal): Promise<number | null> {
    try {
      const s = await this.deps.api.getSessionDetail(id, signal);
      return typeof s.message_count === "number" ? s.message_count : null;
    } catch (e) {
      if (isAbort(e) || signal.aborted) throw e;
      console.warn("loading session detail failed:", e);
      return null;
    }
  }

  private async firstLoad(id: string, signal: AbortSignal): Promise<void> {
    try {
      const count = await this.detailCount(id, signal);
      if (!this.current(id, signal)) return;
      await this.loadAll(id, count, signal, true);
      if (!this.current(id, signal)) return;
      this.mainModel = mainModel(this.messages);
      this.loaded = true;
    } catch (e) {
      if (!isAbort(e) && this.current(id, signal)) console.warn("loading messages failed:", e);
    } finally {
      if (this.sessionId === id && this.abort?.signal === signal) this.loading = false;
    }
  }

  /**
   * Loads a transcript from scratch: the newest page for a very long
   * session, else every page from the start. With `show`, each page appears
   * as it arrives; otherwise the list is replaced once at the end.
   */
  private async loadAll(id: string, count: number | null, signal: AbortSignal, show: boolean): Promise<void> {
    if (count !== null && count > PROGRESSIVE_THRESHOLD) {
      const page = await this.deps.api.getMessages(id, { limit: PAGE, direction: "desc" }, signal);
      if (!this.current(id, signal)) return;
      const msgs = (page.messages ?? []).slice().reverse();
      this.messages = msgs;
      this.messageCount = count;
      this.hasOlder = msgs.length > 0 && msgs[0].ordinal > 0;
      return;
    }
    let collected: Message[] = [];
    let from = 0;
    for (;;) {
      const page = await this.deps.api.getMessages(id, { from, limit: PAGE, direction: "asc" }, signal);
      if (!this.current(id, signal)) return;
      const got = page.messages ?? [];
      if (got.length > 0) {
        collected = collected.concat(got);
        if (show) this.messages = collected;
      }
      if (got.length < PAGE) break;
      const next = got[got.length - 1].ordinal + 1;
      if (next <= from) break;
      from = next;
    }
    this.messages = collected;
    this.messageCount = count ?? collected.length;
    this.hasOlder = false;
  }

  /** Fetches the page just before the first loaded message and puts it in front. */
  loadOlder(): Promise<void> {
    const run = async () => {
      const id = this.sessionId;
      const signal = this.abort?.signal;
      if (!id || !signal || !this.hasOlder || this.messages.length === 0) return;
      const first = this.messages[0].ordinal;
      if (first <= 0) {
        this.hasOlder = false;
        return;
      }
      this.loadingOlder = true;
      try {
        const page = await this.deps.api.getMessages(id, { from: first - 1, limit: PAGE, direction: "desc" }, signal);
        if (!this.current(id, signal)) return;
        const older = (page.messages ?? []).filter((m) => m.ordinal < first).reverse();
        if (older.length === 0) {
          this.hasOlder = false;
          return;
        }
        this.messages = older.concat(this.messages);
        this.hasOlder = older[0].ordinal > 0;
      } catch (e) {
        if (!isAbort(e)) console.warn("loading older messages failed:", e);
      } finally {
        if (this.sessionId === id) this.loadingOlder = false;
      }
    };
    // One fetch at a time: a second request waits for the one running.
    this.olderChain = this.olderChain.then(run, run);
    return this.olderChain;
  }

  /** Loads older pages until the ordinal is loaded or nothing older remains. */
  async ensureOrdinalLoaded(ordinal: number): Promise<void> {
    const id = this.sessionId;
    while (this.sessionId === id && this.hasOlder && this.messages.length > 0 && this.messages[0].ordinal > ordinal) {
      const before = this.messages[0].ordinal;
      await this.loadOlder();
      if (this.messages.length === 0 || this.messages[0].ordinal === before) break;
    }
  }

  /**
   * Brings the transcript up to date after a change of the session. Requests
   * while a reload runs are folded into one more reload after it.
   */
  reload(): Promise<void> {
    const id = this.sessionId;
    if (!id) return Promise.resolve();
    if (this.reloadRunning) {
      this.reloadAgain = true;
      return this.reloadRunning;
    }
    const p = (async () => {
      try {
        do {
          this.reloadAgain = false;
          await this.reloadOnce(id);
        } while (this.reloadAgain && this.sessionId === id);
      } finally {
        this.reloadRunning = null;
      }
    })();
    this.reloadRunning = p;
    return p;
  }

  private async reloadOnce(id: string): Promise<void> {
    if (this.loadPromise) await this.loadPromise;
    const signal = this.abort?.signal;
    if (!signal || !this.current(id, signal)) return;
    try {
      const s = await this.deps.api.getSessionDetail(id, signal);
      if (!this.current(id, signal)) return;
      const count = s.message_count;
      const loaded = this.messages;
      if (loaded.length > 0 && count === this.messageCount) return;
      if (loaded.length > 0 && count > this.messageCount) {
        let appended = loaded;
        let added = 0;
        let from = loaded[loaded.length - 1].ordinal + 1;
        for (;;) {
          const page = await this.deps.api.getMessages(id, { from, limit: PAGE, direction: "asc" }, signal);
          if (!this.current(id, signal)) return;
          const all = page.messages ?? [];
          const got = all.filter((m) => m.ordinal >= from);
          if (got.length > 0) {
            appended = appended.concat(got);
            added += got.length;
            from = got[got.length - 1].ordinal + 1;
          }
          if (all.length < PAGE || got.length === 0) break;
        }
        // Exactly the new messages came after the loaded ones: nothing
        // earlier changed, so the appended list is the whole update.
        if (added === count - this.messageCount) {
          this.messages = appended;
          this.messageCount = count;
          this.mainModel = mainModel(appended);
          return;
        }
      }
      // Fewer messages than before, messages that changed before the loaded
      // end, or nothing loaded: start over.
      clearSegmentCaches();
      await this.loadAll(id, count, signal, false);
      if (!this.current(id, signal)) return;
      this.mainModel = mainModel(this.messages);
      this.loaded = true;
    } catch (e) {
      if (!isAbort(e)) console.warn("reloading messages failed:", e);
    }
  }

  /** Closes the transcript: aborts its requests and empties the store. */
  clear(): void {
    this.abort?.abort();
    this.abort = null;
    this.loadPromise = null;
    this.olderChain = Promise.resolve();
    this.reloadAgain = false;
    this.messages = [];
    this.sessionId = null;
    this.loaded = false;
    this.loading = false;
    this.messageCount = 0;
    this.hasOlder = false;
    this.loadingOlder = false;
    clearSegmentCaches();
  }
}

export const messagesStore = new MessagesStore({ api: defaultApi });
