import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installStorage, type MemoryStorage } from "../testing/fakes";
import { StarsStore, type StarsDeps } from "./stars.svelte";

/** A fake server holding a set of starred IDs; requests are logged. */
function fakeServer(initial: string[], known: (id: string) => boolean = () => true) {
  const starred = new Set(initial);
  const log: string[] = [];
  let failReads = 0;
  const api = {
    listStarred: vi.fn(async () => {
      log.push("GET");
      if (failReads > 0) {
        failReads--;
        throw new Error("down");
      }
      return { session_ids: [...starred] };
    }),
    starSession: vi.fn(async (id: string) => {
      log.push(`PUT ${id}`);
      starred.add(id);
    }),
    unstarSession: vi.fn(async (id: string) => {
      log.push(`DELETE ${id}`);
      starred.delete(id);
    }),
    bulkStar: vi.fn(async (ids: string[]) => {
      log.push(`BULK ${ids.join(",")}`);
      ids.filter(known).forEach((id) => starred.add(id));
    }),
  };
  return { api: api as unknown as StarsDeps["api"], raw: api, starred, log, failNextReads: (n: number) => (failReads = n) };
}

describe("StarsStore", () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = installStorage();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("loads once, however many callers ask", async () => {
    const srv = fakeServer(["a"]);
    const stars = new StarsStore({ api: srv.api });
    await Promise.all([stars.load(), stars.load()]);
    await stars.load();
    expect(srv.log).toEqual(["GET"]);
    expect(stars.isStarred("a")).toBe(true);
  });

  it("moves the stars of the older browser key to the server", async () => {
    storage.setItem("quorlant-starred-sessions", JSON.stringify(["a", "b", "c"]));
    const srv = fakeServer(["a"]);
    const stars = new StarsStore({ api: srv.api });
    await stars.load();
    expect(srv.log).toEqual(["GET", "BULK b,c", "GET"]);
    expect(storage.getItem("quorlant-starred-sessions")).toBeNull();
    expect([...stars.ids].sort()).toEqual(["a", "b", "c"]);
  });

  it("keeps the older key and shows its stars when the move fails", async () => {
    storage.setItem("quorlant-starred-sessions", JSON.stringify(["b"]));
    const srv = fakeServer([]);
    srv.raw.bulkStar.mockRejectedValueOnce(new Error("500"));
    const stars = new StarsStore({ api: srv.api });
    await stars.load();
    expect(stars.isStarred("b")).toBe(true);
    expect(storage.getItem("quorlant-starred-sessions")).not.toBeNull();
  });

  it("retries a failed first read after 2, 4 and 8 seconds, showing the older key meanwhile", async () => {
    storage.setItem("quorlant-starred-sessions", JSON.stringify(["old"]));
    const srv = fakeServer(["srv"]);
    srv.failNextReads(2);
    const stars = new StarsStore({ api: srv.api });
    await stars.load();
    expect([...stars.ids]).toEqual(["old"]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(srv.log).toEqual(["GET"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(srv.log).toEqual(["GET", "GET"]);
    expect([...stars.ids]).toEqual(["old"]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(srv.log).toEqual(["GET", "GET", "GET", "BULK old", "GET"]);
    expect([...stars.ids].sort()).toEqual(["old", "srv"]);
  });

  it("gives up after three retries", async () => {
    const srv = fakeServer([]);
    srv.failNextReads(100);
    const stars = new StarsStore({ api: srv.api });
    await stars.load();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(srv.log).toEqual(["GET", "GET", "GET", "GET"]);
  });

  it("merges changes made during a failed first read into the fallback", async () => {
    storage.setItem("quorlant-starred-sessions", JSON.stringify(["old", "gone"]));
    const srv = fakeServer([]);
    let fail!: () => void;
    srv.raw.listStarred.mockImplementationOnce(
      () => new Promise((_, reject) => (fail = () => reject(new Error("down")))),
    );
    const stars = new StarsStore({ api: srv.api });
    const loading = stars.load();
    stars.star("new");
    stars.unstar("gone");
    fail();
    await loading;
    expect([...stars.ids].sort()).toEqual(["new", "old"]);
  });

  it("changes at once and sends the changes of one session in order", async () => {
    const srv = fakeServer([]);
    const stars = new StarsStore({ api: srv.api });
    await stars.load();
    stars.toggle("x");
    expect(stars.isStarred("x")).toBe(true);
    stars.toggle("x");
    expect(stars.isStarred("x")).toBe(false);
    stars.toggle("x");
    await stars.idle();
    await vi.advanceTimersByTimeAsync(0);
    expect(srv.log).toEqual(["GET", "PUT x", "DELETE x", "PUT x", "GET"]);
    expect(stars.isStarred("x")).toBe(true);
  });

  it("unstarring removes the ID from the older key", async () => {
    storage.setItem("quorlant-starred-sessions", JSON.stringify(["a", "b"]));
    const srv = fakeServer([]);
    srv.raw.bulkStar.mockRejectedValue(new Error("500"));
    const stars = new StarsStore({ api: srv.api });
    await stars.load();
    stars.unstar("a");
    expect(JSON.parse(storage.getItem("quorlant-starred-sessions")!)).toEqual(["b"]);
  });

  it("ignores a read that answers after a newer change", async () => {
    const srv = fakeServer(["a"]);
    let release!: () => void;
    srv.raw.listStarred.mockImplementationOnce(async () => {
      await new Promise<void>((r) => (release = r));
      return { session_ids: ["a"] };
    });
    const stars = new StarsStore({ api: srv.api });
    const loading = stars.load();
    stars.star("b");
    release();
    await loading;
    expect(stars.isStarred("b")).toBe(true);
  });
});
