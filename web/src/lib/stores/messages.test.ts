import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Message, MessagePage, Session } from "../api/types";
import { MessagesStore, type MessagesDeps } from "./messages.svelte";

interface Call {
  id: string;
  from?: number;
  limit: number;
  direction?: string;
}

/**
 * A server holding sessions of n messages each; pages as the API does. With
 * `gaps`, every third ordinal has no message, as when a parser folds result
 * messages into their calls. A session may also be given as its list of
 * stored ordinals.
 */
function fakeServer(counts: Record<string, number | number[]>, { gaps = false } = {}) {
  const calls: Call[] = [];
  const details: string[] = [];
  const gates: (() => void)[] = [];
  let gated = false;
  const msg = (id: string, ordinal: number): Message => ({
    id: ordinal + 1,
    session_id: id,
    ordinal,
    role: ordinal % 2 ? "assistant" : "user",
    content: `m${ordinal}`,
    content_length: 2,
    timestamp: "",
    has_tool_use: false,
    model: ordinal % 2 ? (ordinal < 4 ? "old" : "new") : "",
  });
  const storedOrdinals = (id: string): number[] => {
    const c = counts[id] ?? 0;
    return Array.isArray(c) ? c : Array.from({ length: c }, (_, k) => (gaps ? k + Math.floor(k / 2) : k));
  };
  const api: MessagesDeps["api"] = {
    getSessionDetail: async (id: string, signal?: AbortSignal) => {
      details.push(id);
      if (signal?.aborted) throw new DOMException("aborted", "AbortError");
      return { id, message_count: storedOrdinals(id).length } as Session;
    },
    getMessages: async (id, params, signal) => {
      calls.push({ id, ...params });
      if (gated) await new Promise<void>((r) => gates.push(r));
      if (signal?.aborted) throw new DOMException("aborted", "AbortError");
      const stored = storedOrdinals(id);
      const n = stored.length;
      const out: Message[] = [];
      if (params.direction === "desc") {
        const from = params.from ?? 2147483647;
        for (let k = n - 1; k >= 0 && out.length < params.limit; k--) if (stored[k] <= from) out.push(msg(id, stored[k]));
      } else {
        const from = params.from ?? 0;
        for (let k = 0; k < n && out.length < params.limit; k++) if (stored[k] >= from) out.push(msg(id, stored[k]));
      }
      return { messages: out, count: out.length } as MessagePage;
    },
  };
  return {
    api,
    calls,
    details,
    counts,
    gate(on: boolean) {
      gated = on;
    },
    release() {
      gates.splice(0).forEach((g) => g());
    },
  };
}

const ordinals = (s: MessagesStore) => s.messages.map((m) => m.ordinal);
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("MessagesStore", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });

  it("loads a session in ascending pages of 1000 and stops at a short page", async () => {
    const srv = fakeServer({ s: 2500 });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    expect(srv.calls.map((c) => [c.from, c.limit, c.direction])).toEqual([
      [0, 1000, "asc"],
      [1000, 1000, "asc"],
      [2000, 1000, "asc"],
    ]);
    expect(store.messages).toHaveLength(2500);
    expect(store.messageCount).toBe(2500);
    expect(store.hasOlder).toBe(false);
    expect(store.loading).toBe(false);
    expect(store.mainModel).toBe("new");
  });

  it("shows each page as it arrives", async () => {
    const srv = fakeServer({ s: 1500 });
    const store = new MessagesStore({ api: srv.api });
    srv.gate(true);
    const done = store.loadSession("s");
    await flush();
    srv.release();
    await flush();
    expect(store.messages).toHaveLength(1000);
    expect(store.loading).toBe(true);
    srv.gate(false);
    srv.release();
    await done;
    expect(store.messages).toHaveLength(1500);
  });

  it("loads only the newest page of a very long session, older pages on demand", async () => {
    const srv = fakeServer({ s: 25000 });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    expect(srv.calls).toEqual([{ id: "s", limit: 1000, direction: "desc" }]);
    expect(ordinals(store)[0]).toBe(24000);
    expect(ordinals(store).at(-1)).toBe(24999);
    expect(store.messageCount).toBe(25000);
    expect(store.hasOlder).toBe(true);

    await store.loadOlder();
    expect(srv.calls.at(-1)).toEqual({ id: "s", from: 23999, limit: 1000, direction: "desc" });
    expect(ordinals(store)[0]).toBe(23000);
    expect(store.messages).toHaveLength(2000);

    await store.ensureOrdinalLoaded(21500);
    expect(ordinals(store)[0]).toBe(21000);
    // Ascending and without gaps.
    expect(ordinals(store).every((o, i, a) => i === 0 || o === a[i - 1] + 1)).toBe(true);
  });

  it("runs one older-page fetch at a time", async () => {
    const srv = fakeServer({ s: 23500 });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    srv.gate(true);
    const a = store.loadOlder();
    const b = store.loadOlder();
    await flush();
    expect(srv.calls.filter((c) => c.direction === "desc")).toHaveLength(2); // the first page and one older
    srv.gate(false);
    srv.release();
    await Promise.all([a, b]);
    expect(srv.calls.slice(1).map((c) => c.from)).toEqual([22499, 21499]);
    expect(ordinals(store)[0]).toBe(20500);
  });

  it("appends new messages on reload without a full load", async () => {
    const srv = fakeServer({ s: 10 });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    srv.counts.s = 12;
    srv.calls.length = 0;
    await store.reload();
    expect(srv.calls).toEqual([{ id: "s", from: 10, limit: 1000, direction: "asc" }]);
    expect(ordinals(store)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(store.messageCount).toBe(12);

    srv.calls.length = 0;
    await store.reload();
    expect(srv.calls).toEqual([]); // same count: nothing to do
  });

  it("appends on reload when stored ordinals have gaps, keeping the older pages loaded", async () => {
    // Short: every message loaded, ordinals 0 1 3 4 ... 12 13.
    const srv = fakeServer({ s: 10, long: 25000 }, { gaps: true });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    expect(ordinals(store).at(-1)).toBe(13);
    srv.counts.s = 12;
    srv.calls.length = 0;
    await store.reload();
    expect(srv.calls).toEqual([{ id: "s", from: 14, limit: 1000, direction: "asc" }]);
    expect(ordinals(store).slice(-3)).toEqual([13, 15, 16]);
    expect(store.messageCount).toBe(12);
    srv.calls.length = 0;
    await store.reload();
    expect(srv.calls).toEqual([]);

    // Long: the newest page and one older page are loaded; an update adds
    // only the new messages and the reader keeps both pages.
    await store.loadSession("long");
    await store.loadOlder();
    expect(store.messages).toHaveLength(2000);
    srv.counts.long = 25002;
    srv.calls.length = 0;
    await store.reload();
    expect(srv.calls).toEqual([{ id: "long", from: 37499, limit: 1000, direction: "asc" }]);
    expect(store.messages).toHaveLength(2002);
    expect(store.hasOlder).toBe(true);
    expect(store.messageCount).toBe(25002);
  });

  it("reloads in full when more messages arrived than follow the loaded end", async () => {
    // Three more messages in all, but only two after the loaded end: one
    // appeared in the middle (the whole file was parsed again).
    const srv = fakeServer({ s: [0, 1, 2, 4, 5, 6, 7, 8, 9, 10] });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    srv.counts.s = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12];
    srv.calls.length = 0;
    await store.reload();
    expect(srv.calls.map((c) => c.from)).toEqual([11, 0]);
    expect(ordinals(store)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(store.messageCount).toBe(13);
  });

  it("reloads in full when the session shrank", async () => {
    const srv = fakeServer({ s: 10 });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    srv.counts.s = 4;
    srv.calls.length = 0;
    await store.reload();
    expect(srv.calls).toEqual([{ id: "s", from: 0, limit: 1000, direction: "asc" }]);
    expect(ordinals(store)).toEqual([0, 1, 2, 3]);
  });

  it("folds reload requests that arrive while one runs into one more", async () => {
    const srv = fakeServer({ s: 10 });
    const store = new MessagesStore({ api: srv.api });
    await store.loadSession("s");
    srv.details.length = 0;
    srv.counts.s = 11;
    const runs = [store.reload(), store.reload(), store.reload()];
    await Promise.all(runs);
    await store.reload();
    expect(srv.details).toHaveLength(3); // the first, one folded follow-up, the last
    expect(store.messageCount).toBe(11);
  });

  it("drops the answers of a session that was closed or replaced", async () => {
    const srv = fakeServer({ a: 5, b: 3 });
    const store = new MessagesStore({ api: srv.api });
    srv.gate(true);
    const first = store.loadSession("a");
    await flush();
    const second = store.loadSession("b");
    srv.gate(false);
    srv.release();
    await Promise.all([first, second]);
    expect(store.sessionId).toBe("b");
    expect(store.messages.every((m) => m.session_id === "b")).toBe(true);
    expect(store.messages).toHaveLength(3);

    await store.loadSession("b");
    expect(srv.details.filter((d) => d === "b")).toHaveLength(1); // already loaded

    store.clear();
    expect(store.messages).toEqual([]);
    expect(store.sessionId).toBeNull();
  });
});
