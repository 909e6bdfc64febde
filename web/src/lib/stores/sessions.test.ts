import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Session, SessionPage } from "../api/types";
import { installStorage } from "../testing/fakes";
import { SessionsStore, UNDO_MS, type SessionsDeps } from "./sessions.svelte";

function sess(i: number): Session {
  return { id: `s${i}`, project: "p", machine: "local", agent: "claude", message_count: 2, user_message_count: 2 };
}

/** A fake list endpoint over n sessions that pages like the server. */
function pagedApi(n: number, opts: { failAt?: number } = {}) {
  const all = Array.from({ length: n }, (_, i) => sess(i));
  const calls: Record<string, unknown>[] = [];
  const listSessions = vi.fn(async (params: Record<string, unknown>): Promise<SessionPage> => {
    calls.push(params);
    if (opts.failAt !== undefined && calls.length === opts.failAt) throw new Error("boom");
    const offset = params.cursor ? Number(params.cursor) : 0;
    const limit = Number(params.limit);
    const page = all.slice(offset, offset + limit);
    const next = offset + limit < n ? String(offset + limit) : undefined;
    return { sessions: page, next_cursor: next, total: n };
  });
  const api = {
    listSessions,
    getSession: vi.fn(async (id: string) => ({ ...sess(0), id })),
    getChildSessions: vi.fn(async () => []),
    getProjects: vi.fn(async () => ({ projects: [] })),
    getAgents: vi.fn(async () => ({ agents: [] })),
    getMachines: vi.fn(async () => ({ machines: [] })),
    renameSession: vi.fn(),
    deleteSession: vi.fn(async () => undefined),
    restoreSession: vi.fn(async () => undefined),
  } as unknown as SessionsDeps["api"];
  return { api, calls, listSessions };
}

describe("SessionsStore.load", () => {
  beforeEach(() => installStorage());
  afterEach(() => vi.unstubAllGlobals());

  it("loads 1200 sessions as requests of 500, 500 and 200", async () => {
    const { api, calls } = pagedApi(1200);
    const store = new SessionsStore({ api });
    await store.load();
    expect(calls.map((c) => [c.cursor, c.limit, c.include_children])).toEqual([
      [undefined, 500, "true"],
      ["500", 500, "true"],
      ["1000", 500, "true"],
    ]);
    expect(store.sessions).toHaveLength(1200);
    expect(store.total).toBe(1200);
    expect(store.loading).toBe(false);
  });

  it("keeps the previous list when a later page fails", async () => {
    const good = pagedApi(3);
    const store = new SessionsStore({ api: good.api });
    await store.load();
    const failing = pagedApi(1200, { failAt: 2 });
    (store as unknown as { deps: SessionsDeps }).deps = { api: failing.api };
    await store.load();
    expect(store.sessions.map((s) => s.id)).toEqual(["s0", "s1", "s2"]);
    expect(store.total).toBe(3);
  });

  it("drops a load that a newer one superseded", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const slow = pagedApi(2);
    const fast = pagedApi(5);
    const api = {
      ...slow.api,
      listSessions: vi.fn(async (p: Record<string, unknown>) => {
        if (api.listSessions.mock.calls.length === 1) {
          await gate;
          return slow.listSessions(p);
        }
        return fast.listSessions(p);
      }),
    };
    const store = new SessionsStore({ api: api as unknown as SessionsDeps["api"] });
    const first = store.load();
    await store.load();
    release();
    await first;
    expect(store.sessions).toHaveLength(5);
  });

  it("keeps a session opened by link when the list load that finishes later leaves it out", async () => {
    const { api, listSessions } = pagedApi(3);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const real = listSessions.getMockImplementation()!;
    listSessions.mockImplementation(async (params) => {
      await gate;
      return real(params);
    });
    const store = new SessionsStore({ api });
    const loading = store.load();
    await store.navigateToSession("hidden-one-shot");
    expect(store.activeSession?.id).toBe("hidden-one-shot");
    release();
    await loading;
    expect(store.activeSession?.id).toBe("hidden-one-shot");
    expect(store.sessions.map((s) => s.id)).toEqual(["s0", "s1", "s2", "hidden-one-shot"]);
    expect(store.total).toBe(3);
  });

  it("never lists a session twice when pages overlap", async () => {
    const api = pagedApi(0).api;
    (api.listSessions as unknown as ReturnType<typeof vi.fn>) = vi.fn();
    const pages: SessionPage[] = [
      { sessions: [sess(1), sess(2)], next_cursor: "c", total: 3 },
      { sessions: [sess(2), sess(3)], total: 3 },
    ];
    const store = new SessionsStore({ api: { ...api, listSessions: vi.fn(async () => pages.shift()!) } });
    await store.load();
    expect(store.sessions.map((s) => s.id)).toEqual(["s1", "s2", "s3"]);
  });
});

describe("SessionsStore delete and undo", () => {
  beforeEach(() => {
    installStorage();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("removes the row, offers undo for 10 seconds, and restores", async () => {
    const { api } = pagedApi(3);
    const store = new SessionsStore({ api });
    await store.load();
    store.setActiveSession("s1");
    await store.deleteSession("s1");
    expect(store.sessions.map((s) => s.id)).toEqual(["s0", "s2"]);
    expect(store.total).toBe(2);
    expect(store.activeSessionId).toBeNull();
    expect(store.recentlyDeleted.map((e) => e.id)).toEqual(["s1"]);

    await store.undoLastDelete();
    expect(api.restoreSession).toHaveBeenCalledWith("s1");
    expect(store.recentlyDeleted).toEqual([]);
    expect(store.sessions).toHaveLength(3);
  });

  it("forgets the undo after 10 seconds", async () => {
    const { api } = pagedApi(2);
    const store = new SessionsStore({ api });
    await store.load();
    await store.deleteSession("s0");
    vi.advanceTimersByTime(UNDO_MS - 1);
    expect(store.recentlyDeleted).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.recentlyDeleted).toEqual([]);
  });

  it("leaves the row when the delete fails", async () => {
    const { api } = pagedApi(2);
    (api.deleteSession as unknown as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("500"));
    const store = new SessionsStore({ api });
    await store.load();
    await expect(store.deleteSession("s0")).rejects.toThrow();
    expect(store.sessions).toHaveLength(2);
    expect(store.recentlyDeleted).toEqual([]);
  });
});

describe("SessionsStore.navigateSession", () => {
  beforeEach(() => installStorage());
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["next", "s1", 1, null, "s2"],
    ["previous", "s1", -1, null, "s0"],
    ["past the end stays", "s4", 1, null, "s4"],
    ["starred only skips others", "s0", 1, ["s0", "s3"], "s3"],
    ["open session not starred: first starred going forward", "s1", 1, ["s2", "s4"], "s2"],
    ["open session not starred: last starred going back", "s1", -1, ["s2", "s4"], "s4"],
  ] as const)("%s", async (_name, open, step, starred, want) => {
    const { api } = pagedApi(5);
    const store = new SessionsStore({ api });
    await store.load();
    store.setActiveSession(open);
    store.navigateSession(step, starred ? new Set(starred) : null);
    expect(store.activeSessionId).toBe(want);
  });

  it("does nothing without an open session", async () => {
    const { api } = pagedApi(3);
    const store = new SessionsStore({ api });
    await store.load();
    store.navigateSession(1);
    expect(store.activeSessionId).toBeNull();
  });
});

describe("SessionsStore filters", () => {
  beforeEach(() => installStorage());
  afterEach(() => vi.unstubAllGlobals());

  it("project filter keeps the agent and resets the rest; reload follows", async () => {
    const { api, calls } = pagedApi(1);
    const store = new SessionsStore({ api });
    const changed: string[] = [];
    store.onFiltersChanged = (f) => changed.push(`${f.project}|${f.agent}|${f.minUserMessages}`);
    store.toggleAgentFilter("codex");
    store.setMinUserMessagesFilter(5);
    store.setActiveSession("s0");
    store.setProjectFilter("web");
    expect(store.activeSessionId).toBeNull();
    expect(changed).toEqual(["|codex|0", "|codex|5", "web|codex|0"]);
    await vi.waitFor(() => expect(calls.at(-1)).toMatchObject({ project: "web", agent: "codex" }));
  });

  it("initFromParams asks for a load only when the filters change", async () => {
    const { api } = pagedApi(1);
    const store = new SessionsStore({ api });
    expect(store.initFromParams({ agent: "claude" })).toBe(true);
    await store.load();
    expect(store.initFromParams({ agent: "claude", desktop: "1" })).toBe(false);
    expect(store.initFromParams({ agent: "codex" })).toBe(true);
  });

  it("shares one running request for the project list and reloads it after invalidation", async () => {
    const { api } = pagedApi(1);
    const invalidated: boolean[] = [];
    const store = new SessionsStore({ api, onInvalidate: (f) => invalidated.push(f.includeOneShot) });
    await Promise.all([store.loadProjects(), store.loadProjects()]);
    await store.loadProjects();
    expect(api.getProjects).toHaveBeenCalledTimes(1);
    store.setIncludeOneShotFilter(true);
    await store.loadProjects();
    expect(api.getProjects).toHaveBeenCalledTimes(2);
    expect(api.getProjects).toHaveBeenLastCalledWith({ include_one_shot: "true" });
    expect(invalidated).toEqual([true]);
  });

  it("updateFilters changes only what it is given and drops the caches when single-turn changes", async () => {
    const { api, calls } = pagedApi(1);
    const invalidated: boolean[] = [];
    const store = new SessionsStore({ api, onInvalidate: (f) => invalidated.push(f.includeOneShot) });
    store.toggleAgentFilter("codex");
    store.setMinUserMessagesFilter(3);
    store.setActiveSession("s0");
    store.updateFilters({ project: "web" });
    expect(store.activeSessionId).toBeNull();
    expect(store.filters).toMatchObject({ project: "web", agent: "codex", minUserMessages: 3 });
    expect(invalidated).toEqual([]);
    store.updateFilters({ includeOneShot: true, minUserMessages: 0 });
    expect(invalidated).toEqual([true]);
    await vi.waitFor(() => expect(calls.at(-1)).toMatchObject({ project: "web", agent: "codex", include_one_shot: "true" }));
    expect(calls.at(-1)).not.toHaveProperty("min_user_messages");
  });
});
