import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Session } from "../api/types";
import { SearchStore, localMatches } from "./search.svelte";

describe("SearchStore", () => {
  let search: ReturnType<typeof vi.fn>;
  let store: SearchStore;
  beforeEach(() => {
    vi.useFakeTimers();
    search = vi.fn(async (params: Record<string, unknown>) => ({
      query: params.q,
      results: [{ session_id: "s", project: "p", agent: "claude", name: "n", ordinal: 3, snippet: "x" }],
      count: 1,
      next: 0,
    }));
    store = new SearchStore({ api: { search } as never });
  });
  afterEach(() => vi.useRealTimers());

  it("sends nothing for one or two characters", async () => {
    store.setQuery("a", "");
    store.setQuery("ab", "");
    await vi.advanceTimersByTimeAsync(1000);
    expect(search).not.toHaveBeenCalled();
  });

  it("sends one request 300 ms after the last keystroke", async () => {
    store.setQuery("abc", "proj");
    await vi.advanceTimersByTimeAsync(200);
    store.setQuery("abcd", "proj");
    await vi.advanceTimersByTimeAsync(299);
    expect(search).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(search).toHaveBeenCalledTimes(1);
    expect(search.mock.calls[0][0]).toEqual({ q: "abcd", project: "proj", limit: 30, sort: "relevance" });
    expect(store.results).toHaveLength(1);
    expect(store.isSearching).toBe(false);
  });

  it("searches again at once when the sort changes, and reset restores relevance", async () => {
    store.setQuery("abc", "");
    await vi.advanceTimersByTimeAsync(300);
    store.setSort("recency");
    await vi.advanceTimersByTimeAsync(0);
    expect(search).toHaveBeenCalledTimes(2);
    expect(search.mock.calls[1][0]).toMatchObject({ sort: "recency" });
    store.reset();
    expect(store.sort).toBe("relevance");
    expect(store.query).toBe("");
    expect(store.results).toEqual([]);
  });

  it("shows no results when the search fails", async () => {
    search.mockRejectedValueOnce(new Error("500"));
    store.setQuery("abc", "");
    await vi.advanceTimersByTimeAsync(300);
    expect(store.results).toEqual([]);
    expect(store.isSearching).toBe(false);
  });
});

describe("localMatches", () => {
  const s = (id: string, project: string, first: string | null): Session => ({
    id, project, first_message: first, machine: "m", agent: "a", message_count: 1, user_message_count: 1,
  });
  const list = [s("1", "WebApp", "Fix login"), s("2", "cli", "add FLAG parsing"), s("3", "docs", null)];

  it.each([
    ["we", ["1"]],
    ["fl", ["2"]],
    ["LOG", ["1"]],
    ["zz", []],
  ])("%s", (q, want) => {
    expect(localMatches(list, q).map((x) => x.id)).toEqual(want);
  });

  it("stops at ten", () => {
    const many = Array.from({ length: 25 }, (_, i) => s(String(i), "proj", "x"));
    expect(localMatches(many, "pr")).toHaveLength(10);
  });
});
