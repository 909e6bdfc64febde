import { beforeEach, describe, expect, it, vi } from "vitest";
import { FindStore } from "./find.svelte";
import { PinStore } from "./pins.svelte";
import type { Message } from "../api/types";

function setup(results: Record<string, number[]>) {
  const queries: string[] = [];
  const gone: number[] = [];
  let pending: { fn: () => void } | null = null;
  const store = new FindStore({
    api: {
      searchSession: async (_id: string, q: string) => {
        queries.push(q);
        return { ordinals: results[q] ?? [] };
      },
    },
    goTo: (o) => gone.push(o),
    setTimer: (fn) => (pending = { fn }),
    clearTimer: () => (pending = null),
  });
  const fire = async () => {
    const p = pending;
    pending = null;
    p?.fn();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { store, queries, gone, fire, pendingTimer: () => pending !== null };
}

describe("FindStore", () => {
  it("searches once after the last change and goes to the first match", async () => {
    const t = setup({ needle: [3, 9, 14] });
    t.store.open();
    t.store.setQuery("nee");
    t.store.update("s", 20);
    t.store.setQuery("needle");
    t.store.update("s", 20);
    expect(t.store.counter).toBe("…");
    await t.fire();
    expect(t.queries).toEqual(["needle"]);
    expect(t.store.counter).toBe("1 of 3");
    expect(t.gone).toEqual([3]);
  });

  it("wraps around with next and previous", async () => {
    const t = setup({ x: [1, 2, 3] });
    t.store.open();
    t.store.setQuery("x");
    t.store.update("s", 5);
    await t.fire();
    t.store.prev();
    expect(t.store.currentOrdinal).toBe(3);
    t.store.next();
    expect(t.store.currentOrdinal).toBe(1);
    expect(t.gone).toEqual([1, 3, 1]);
  });

  it("keeps the current match when only the message count changed", async () => {
    const results: Record<string, number[]> = { x: [1, 5] };
    const t = setup(results);
    t.store.setQuery("x");
    t.store.update("s", 10);
    await t.fire();
    t.store.next(); // now at ordinal 5
    results.x = [1, 5, 12];
    t.store.update("s", 13);
    await t.fire();
    expect(t.store.currentOrdinal).toBe(5);
    expect(t.store.counter).toBe("2 of 3");
    // Another session: the first match again.
    t.store.update("other", 13);
    await t.fire();
    expect(t.store.currentOrdinal).toBe(1);
    expect(t.gone.at(-1)).toBe(1);
  });

  it("does not search a blank query and closes without a session", async () => {
    const t = setup({});
    t.store.open();
    t.store.setQuery("   ");
    t.store.update("s", 3);
    expect(t.pendingTimer()).toBe(false);
    expect(t.store.counter).toBe("");
    t.store.update(null, 0);
    expect(t.store.isOpen).toBe(false);
    expect(t.store.query).toBe("");
  });
});

describe("PinStore", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });

  const message = { id: 42, session_id: "s", ordinal: 7 } as Message;

  it("pins, ignores a second toggle in flight, and unpins", async () => {
    let release: () => void = () => undefined;
    const calls: string[] = [];
    const server = new Set<number>();
    const store = new PinStore({
      api: {
        getSessionPins: async () => {
          calls.push("list");
          return { pins: [...server].map((message_id) => ({ id: 9, session_id: "s", message_id, ordinal: 7, created_at: "" })) };
        },
        pinMessage: async (_s, id) => {
          calls.push("pin");
          await new Promise<void>((r) => (release = r));
          server.add(id);
          return { id: 9 };
        },
        unpinMessage: async (_s, id) => {
          calls.push("unpin");
          server.delete(id);
        },
        listPins: async () => ({ pins: [] }),
      },
      now: () => new Date("2025-01-01T00:00:00Z"),
    });
    store.sessionId = "s";
    const first = store.togglePin(message);
    expect(await store.togglePin(message)).toBeNull();
    release();
    expect(await first).toBe(true);
    expect(store.isPinned(42)).toBe(true);
    expect(store.pins[0]).toMatchObject({ id: 9, session_id: "s", message_id: 42, ordinal: 7, created_at: "2025-01-01T00:00:00.000Z" });
    expect(calls).toEqual(["pin", "list"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(await store.togglePin(message)).toBe(false);
    expect(store.pins).toEqual([]);
    expect(calls).toEqual(["pin", "list", "unpin", "list"]);
  });
});
