// The trash page's state: the deleted sessions, and restore, final delete
// and emptying. Final deletes are permanent (and keep the session out of
// later syncs), so the page asks first; this store only runs what was
// confirmed.
import { sideApi, type SideApi } from "../api/side";
import type { Session } from "../api/types";
import { sessionsStore, type SessionsStore } from "../stores/sessions.svelte";
import { failureReason, failureSentence, isStale } from "./failure";
import { trashName } from "./cards";

export interface TrashDeps {
  api: Pick<SideApi, "listTrash" | "deletePermanently" | "emptyTrash">;
  /** Restores through the session list, which drops the undo entry and reloads. */
  restore: (id: string) => Promise<void>;
  /** Drops the session's undo entry (or every entry, for null). */
  forgetDeleted: (id: string | null) => void;
  invalidateCaches: () => void;
}

export class TrashStore {
  sessions = $state.raw<Session[]>([]);
  loading = $state(false);
  /** Why the list could not be loaded; null when it could. */
  loadError = $state<string | null>(null);
  /** Why the last restore or delete failed; cleared by the next action. */
  actionError = $state<string | null>(null);
  emptying = $state(false);
  /** Sessions with a restore or delete in flight. */
  busy = $state.raw<Set<string>>(new Set());
  private counter = 0;
  private deps: TrashDeps;

  constructor(deps: TrashDeps) {
    this.deps = deps;
  }

  async load(): Promise<void> {
    const req = ++this.counter;
    this.loading = true;
    try {
      const r = await this.deps.api.listTrash();
      if (req !== this.counter) return;
      this.sessions = r.sessions ?? [];
      this.loadError = null;
    } catch (e) {
      if (req !== this.counter) return;
      this.loadError = `Could not load the trash: ${failureReason(e)}.`;
    } finally {
      if (req === this.counter) this.loading = false;
    }
  }

  async restore(id: string): Promise<boolean> {
    return this.act(id, "Could not restore", () => this.deps.restore(id));
  }

  async deleteForever(id: string): Promise<boolean> {
    const ok = await this.act(id, "Could not delete", () => this.deps.api.deletePermanently(id));
    if (ok) {
      this.deps.forgetDeleted(id);
      this.deps.invalidateCaches();
    }
    return ok;
  }

  async emptyTrash(): Promise<boolean> {
    if (this.emptying) return false;
    this.emptying = true;
    this.actionError = null;
    try {
      await this.deps.api.emptyTrash();
      this.counter++; // a list still loading predates the emptying
      this.loading = false;
      this.sessions = [];
      this.deps.forgetDeleted(null);
      this.deps.invalidateCaches();
      return true;
    } catch (e) {
      this.actionError = failureSentence("Could not empty the trash", e);
      return false;
    } finally {
      this.emptying = false;
    }
  }

  // Runs one card's action; the card leaves on success. A failure leaves the
  // page as it was, says why, and reloads the list when the session changed
  // elsewhere.
  private async act(id: string, lead: string, run: () => Promise<void>): Promise<boolean> {
    if (this.busy.has(id)) return false;
    const s = this.sessions.find((x) => x.id === id);
    this.busy = new Set([...this.busy, id]);
    this.actionError = null;
    try {
      await run();
      this.sessions = this.sessions.filter((x) => x.id !== id);
      return true;
    } catch (e) {
      this.actionError = failureSentence(`${lead} “${s ? trashName(s) : id}”`, e);
      if (isStale(e)) void this.load();
      return false;
    } finally {
      const next = new Set(this.busy);
      next.delete(id);
      this.busy = next;
    }
  }
}

/** The trash page wired to a session list, as the app runs it. */
export function withSessionList(api: TrashDeps["api"], sessions: SessionsStore): TrashDeps {
  return {
    api,
    restore: (id) => sessions.restoreSession(id),
    forgetDeleted: (id) => sessions.forgetDeleted(id),
    invalidateCaches: () => sessions.invalidateFilterCaches(),
  };
}

export const trashStore = new TrashStore(withSessionList(sideApi, sessionsStore));
