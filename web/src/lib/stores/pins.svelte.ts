// Pinned messages: the open session's pinned message IDs (for the pin
// buttons of the transcript) and the list of all pins (the pinned page).
import { api as defaultApi } from "../api/endpoints";
import type { Message, PinnedMessage } from "../api/types";
import { failureReason } from "../side/failure";

export interface PinDeps {
  api: Pick<typeof defaultApi, "getSessionPins" | "pinMessage" | "unpinMessage" | "listPins">;
  now?: () => Date;
}

export class PinStore {
  /** The open session's pinned message IDs. */
  pinnedIds = $state.raw<Set<number>>(new Set());
  sessionId = $state<string | null>(null);
  /** Every pin (newest first), for the pinned page. */
  pins = $state.raw<PinnedMessage[]>([]);
  loading = $state(false);
  /** Why the list of all pins could not be loaded; null when it could. */
  loadError = $state<string | null>(null);
  private allCounter = 0;
  private inFlight = new Set<number>();
  private sessionCounter = 0;
  private deps: PinDeps;

  constructor(deps: PinDeps) {
    this.deps = deps;
  }

  isPinned(messageId: number): boolean {
    return this.pinnedIds.has(messageId);
  }

  async loadForSession(id: string): Promise<void> {
    const req = ++this.sessionCounter;
    this.sessionId = id;
    try {
      const r = await this.deps.api.getSessionPins(id);
      if (req !== this.sessionCounter || this.sessionId !== id) return;
      this.pinnedIds = new Set((r.pins ?? []).map((p) => p.message_id));
    } catch (e) {
      console.warn("loading pins failed:", e);
    }
  }

  clearSession(): void {
    this.sessionCounter++;
    this.sessionId = null;
    this.pinnedIds = new Set();
  }

  async loadAll(): Promise<void> {
    const req = ++this.allCounter;
    this.loading = true;
    try {
      const r = await this.deps.api.listPins();
      if (req !== this.allCounter) return;
      this.pins = r.pins ?? [];
      this.loadError = null;
    } catch (e) {
      if (req !== this.allCounter) return;
      console.warn("loading pins failed:", e);
      this.loadError = `Could not load the pinned messages: ${failureReason(e)}.`;
    } finally {
      if (req === this.allCounter) this.loading = false;
    }
  }

  /**
   * Pins or unpins a message. Ignored while a change of the same message is
   * in flight; once the last change ends, the session's pins are read again.
   * Answers the new state, or null when nothing changed.
   */
  async togglePin(m: Message): Promise<boolean | null> {
    if (this.inFlight.has(m.id)) return null;
    const sessionId = m.session_id;
    const pinned = this.pinnedIds.has(m.id);
    this.inFlight.add(m.id);
    let result: boolean | null = null;
    try {
      if (pinned) {
        await this.deps.api.unpinMessage(sessionId, m.id);
        this.removeLocal(m.id);
        result = false;
      } else {
        const r = await this.deps.api.pinMessage(sessionId, m.id);
        const next = new Set(this.pinnedIds);
        next.add(m.id);
        this.pinnedIds = next;
        const pin: PinnedMessage = {
          id: r.id,
          session_id: sessionId,
          message_id: m.id,
          ordinal: m.ordinal,
          created_at: (this.deps.now?.() ?? new Date()).toISOString(),
        };
        this.pins = [pin, ...this.pins.filter((p) => p.message_id !== m.id)];
        result = true;
      }
    } catch (e) {
      console.warn("pin change failed:", e);
    } finally {
      this.inFlight.delete(m.id);
      if (this.inFlight.size === 0 && this.sessionId) void this.loadForSession(this.sessionId);
    }
    return result;
  }

  /** Unpins a message of any session (the pinned page); answers whether it was unpinned. */
  async unpin(sessionId: string, messageId: number): Promise<boolean> {
    try {
      await this.deps.api.unpinMessage(sessionId, messageId);
      this.removeLocal(messageId);
      return true;
    } catch (e) {
      console.warn("unpin failed:", e);
      return false;
    }
  }

  private removeLocal(messageId: number): void {
    if (this.pinnedIds.has(messageId)) {
      const next = new Set(this.pinnedIds);
      next.delete(messageId);
      this.pinnedIds = next;
    }
    this.pins = this.pins.filter((p) => p.message_id !== messageId);
  }
}

export const pinStore = new PinStore({ api: defaultApi });
