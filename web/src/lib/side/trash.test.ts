import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/client";
import type { Session } from "../api/types";
import { SessionsStore, type SessionsDeps } from "../stores/sessions.svelte";
import { installStorage } from "../testing/fakes";
import { TrashStore, withSessionList } from "./trash.svelte";

function sess(id: string, extra: Partial<Session> = {}): Session {
  return {
    id,
    project: "p",
    machine: "m",
    agent: "claude",
    message_count: 4,
    user_message_count: 2,
    deleted_at: "2026-01-01T00:00:00Z",
    ...extra,
  };
}

/**
 * A server with a trash and a live list, and the trash page wired to a
 * real session list, as the page is.
 */
function setup(trashed: string[]) {
  const server = { trash: trashed.map((id) => sess(id)), live: [] as Session[] };
  const take = (id: string) => {
    const s = server.trash.find((x) => x.id === id);
    if (!s) throw new ApiError(409, '{"error":"session not found or not in trash"}');
    server.trash = server.trash.filter((x) => x.id !== id);
    return s;
  };
  const sessionsApi = {
    listSessions: vi.fn(async () => ({ sessions: server.live, total: server.live.length })),
    getProjects: vi.fn(async () => ({ projects: [] })),
    getAgents: vi.fn(async () => ({ agents: [] })),
    getMachines: vi.fn(async () => ({ machines: [] })),
    deleteSession: vi.fn(async (id: string) => {
      const s = server.live.find((x) => x.id === id)!;
      server.live = server.live.filter((x) => x.id !== id);
      server.trash.push({ ...s, deleted_at: "2026-01-02T00:00:00Z" });
    }),
    restoreSession: vi.fn(async (id: string) => {
      server.live.push({ ...take(id), deleted_at: null });
    }),
  } as unknown as SessionsDeps["api"];
  const invalidated = vi.fn();
  const sessions = new SessionsStore({ api: sessionsApi, onInvalidate: invalidated });
  const api = {
    listTrash: vi.fn(async () => ({ sessions: [...server.trash] })),
    deletePermanently: vi.fn(async (id: string) => void take(id)),
    emptyTrash: vi.fn(async () => void (server.trash = [])),
  };
  const trash = new TrashStore(withSessionList(api, sessions));
  return { server, sessions, trash, api, invalidated };
}

describe("TrashStore", () => {
  beforeEach(() => void installStorage());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("restoring within the undo window drops the notice's entry and lists the session again", async () => {
    const { server, sessions, trash, invalidated } = setup([]);
    server.live = [sess("a", { deleted_at: null }), sess("b", { deleted_at: null })];
    await sessions.load();
    await sessions.deleteSession("a");
    await sessions.deleteSession("b");
    await trash.load();
    expect(trash.sessions.map((s) => s.id)).toEqual(["a", "b"]);
    invalidated.mockClear();

    expect(await trash.restore("a")).toBe(true);
    expect(trash.sessions.map((s) => s.id)).toEqual(["b"]);
    expect(sessions.recentlyDeleted.map((e) => e.id)).toEqual(["b"]);
    expect(sessions.sessions.map((s) => s.id)).toEqual(["a"]);
    expect(invalidated).toHaveBeenCalled();
  });

  it("a final delete and emptying drop the undo entries they make pointless", async () => {
    vi.useFakeTimers();
    const { server, sessions, trash, api, invalidated } = setup([]);
    server.live = ["a", "b", "c"].map((id) => sess(id, { deleted_at: null }));
    await sessions.load();
    for (const id of ["a", "b", "c"]) await sessions.deleteSession(id);
    await trash.load();
    invalidated.mockClear();

    expect(await trash.deleteForever("b")).toBe(true);
    expect(api.deletePermanently).toHaveBeenCalledWith("b");
    expect(trash.sessions.map((s) => s.id)).toEqual(["a", "c"]);
    expect(sessions.recentlyDeleted.map((e) => e.id)).toEqual(["a", "c"]);
    expect(invalidated).toHaveBeenCalledTimes(1);

    expect(await trash.emptyTrash()).toBe(true);
    expect(trash.sessions).toEqual([]);
    expect(sessions.recentlyDeleted).toEqual([]);
    expect(server.trash).toEqual([]);
    // nothing left behind to fire after the window
    vi.runAllTimers();
    expect(sessions.recentlyDeleted).toEqual([]);
  });

  it("a failed action leaves the page as it was and says why in words", async () => {
    const { trash, api } = setup(["a", "b"]);
    await trash.load();
    api.deletePermanently.mockRejectedValueOnce(new ApiError(500, '{"error":"internal error"}'));
    expect(await trash.deleteForever("a")).toBe(false);
    expect(trash.sessions.map((s) => s.id)).toEqual(["a", "b"]);
    expect(trash.actionError).toBe("Could not delete “p”: internal error. Try again.");
    expect(trash.busy.size).toBe(0);

    api.emptyTrash.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    expect(await trash.emptyTrash()).toBe(false);
    expect(trash.sessions.map((s) => s.id)).toEqual(["a", "b"]);
    expect(trash.actionError).toMatch(/^Could not empty the trash: the server could not be reached\./);
    expect(trash.emptying).toBe(false);

    // the next action starts clean
    expect(await trash.deleteForever("a")).toBe(true);
    expect(trash.actionError).toBeNull();
  });

  it("reloads the list when the session already left the trash elsewhere", async () => {
    const { server, trash } = setup(["a", "b"]);
    await trash.load();
    server.trash = server.trash.filter((s) => s.id !== "a"); // restored in another window
    expect(await trash.restore("a")).toBe(false);
    expect(trash.actionError).toMatch(/not in trash\. It may have changed in another window/);
    await vi.waitFor(() => expect(trash.sessions.map((s) => s.id)).toEqual(["b"]));
  });

  it("keeps the newest list when loads overlap, and a failed load says so", async () => {
    const { trash, api } = setup([]);
    let releaseFirst!: (v: { sessions: Session[] }) => void;
    api.listTrash
      .mockImplementationOnce(() => new Promise((r) => (releaseFirst = r)))
      .mockResolvedValueOnce({ sessions: [sess("new")] });
    const first = trash.load();
    await trash.load();
    releaseFirst({ sessions: [sess("old")] });
    await first;
    expect(trash.sessions.map((s) => s.id)).toEqual(["new"]);
    expect(trash.loading).toBe(false);

    api.listTrash.mockRejectedValueOnce(new ApiError(500, '{"error":"list trashed sessions: disk I/O error"}'));
    await trash.load();
    expect(trash.loadError).toBe("Could not load the trash: list trashed sessions: disk I/O error.");
  });

  it("ignores a second action on a card while the first runs", async () => {
    const { trash, api } = setup(["a"]);
    await trash.load();
    let release!: () => void;
    api.deletePermanently.mockImplementationOnce(() => new Promise<undefined>((r) => (release = () => r(undefined))));
    const first = trash.deleteForever("a");
    expect(await trash.restore("a")).toBe(false);
    release();
    expect(await first).toBe(true);
    expect(trash.sessions).toEqual([]);
  });
});
