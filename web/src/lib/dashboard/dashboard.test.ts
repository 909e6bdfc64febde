import { describe, expect, it, vi } from "vitest";
import { DashboardStore } from "./dashboard.svelte";
import { defaultFilters } from "../filters";
import type { QueryParams } from "../api/client";

interface Call {
  path: string;
  params: QueryParams;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function setup() {
  const calls: Call[] = [];
  const store = new DashboardStore({
    fetch: (path, params) => new Promise((resolve, reject) => calls.push({ path, params, resolve, reject })),
    now: () => new Date(2025, 2, 10, 12, 0, 0),
    timezone: () => "America/New_York",
  });
  return { store, calls };
}

const paths = (calls: Call[]) => calls.map((c) => c.path.replace("/analytics/", "")).sort();
const ALL = ["activity", "heatmap", "hour-of-week", "projects", "sessions", "summary", "tools", "top-sessions", "velocity"];

describe("DashboardStore refetches", () => {
  it.each([
    ["selecting a day", (s: DashboardStore) => s.toggleDate("2025-03-01"), ["projects", "sessions", "summary", "tools", "top-sessions", "velocity"]],
    ["an hour-of-week cell", (s: DashboardStore) => s.selectHourOfWeek(2, 9), ALL.filter((p) => p !== "hour-of-week")],
    ["granularity", (s: DashboardStore) => s.setGranularity("week"), ["activity"]],
    ["heatmap metric", (s: DashboardStore) => s.setMetric("sessions"), ["heatmap"]],
    ["top metric", (s: DashboardStore) => s.setTopMetric("duration"), ["top-sessions"]],
    ["a range", (s: DashboardStore) => s.setRange("2025-01-01", "2025-01-31"), ALL],
  ])("%s refetches exactly its panels", (_, change, expected) => {
    const { store, calls } = setup();
    void change(store);
    expect(paths(calls)).toEqual(expected);
  });

  it("a selected day narrows the filter panels but not the range panels; selecting it again clears it", () => {
    const { store, calls } = setup();
    void store.toggleDate("2025-03-01");
    const summary = calls.find((c) => c.path.endsWith("summary"))!;
    expect([summary.params.from, summary.params.to]).toEqual(["2025-03-01", "2025-03-01"]);
    expect(store.paramsFor("heatmap").from).toBe("2024-03-10");
    void store.toggleDate("2025-03-01");
    expect(store.selectedDate).toBeNull();
  });

  it("a week bar sets the range and clears the selected day and time", () => {
    const { store, calls } = setup();
    store.granularity = "week";
    store.selectedDate = "2025-03-04";
    store.selectedDow = 1;
    void store.clickBar("2025-03-02");
    expect([store.from, store.to, store.selectedDate, store.selectedDow]).toEqual(["2025-03-02", "2025-03-08", null, null]);
    expect(paths(calls)).toEqual(ALL);
  });
});

describe("DashboardStore parameters", () => {
  it("sends the zone and the filters, and leaves out what each panel must not see", () => {
    const { store } = setup();
    store.project = "api";
    store.agent = "claude,codex";
    store.minUserMessages = 2;
    store.includeOneShot = true;
    store.recentlyActive = true;
    store.selectedDow = 0;
    store.selectedHour = 0;
    expect(store.paramsFor("summary")).toMatchObject({
      timezone: "America/New_York", project: "api", agent: "claude,codex", min_user_messages: 2,
      include_one_shot: "true", dow: 0, hour: 0, active_since: new Date(2025, 2, 9, 12).toISOString(),
    });
    expect(store.paramsFor("projects").project).toBeUndefined();
    expect(store.paramsFor("hourOfWeek")).not.toHaveProperty("dow");
    expect(store.paramsFor("hourOfWeek")).not.toHaveProperty("hour");
    expect(store.paramsFor("topSessions").metric).toBe("messages");
  });

  it("leaves out the optional filters when unset", () => {
    const { store } = setup();
    const p = store.paramsFor("velocity");
    for (const k of ["min_user_messages", "include_one_shot", "active_since", "dow", "hour"]) expect(p).not.toHaveProperty(k);
    expect([p.from, p.to]).toEqual(["2024-03-10", "2025-03-10"]);
  });
});

describe("DashboardStore answers", () => {
  it("drops the answer of a superseded fetch and reports failures per panel", async () => {
    const { store, calls } = setup();
    const first = store.fetchPanel("summary");
    const second = store.fetchPanel("summary");
    calls[1].resolve({ total_sessions: 2 });
    calls[0].resolve({ total_sessions: 1 });
    await Promise.all([first, second]);
    expect(store.data.summary?.total_sessions).toBe(2);
    expect(store.loading.summary).toBe(false);

    const failing = store.fetchPanel("tools");
    calls[2].reject(new Error(""));
    await failing;
    expect(store.errors.tools).toBe("Failed to load");
    expect(store.data.summary?.total_sessions).toBe(2);

    const retry = store.fetchPanel("tools");
    expect(store.errors.tools).toBeNull();
    calls[3].resolve({ total_calls: 0 });
    await retry;
    expect(store.data.tools?.total_calls).toBe(0);
  });

  it("shows the server's error text", async () => {
    const { store, calls } = setup();
    const p = store.fetchPanel("heatmap");
    const { ApiError } = await import("../api/client");
    calls[0].reject(new ApiError(400, '{"error":"invalid timezone: Mars/Olympus"}'));
    await p;
    expect(store.errors.heatmap).toBe("invalid timezone: Mars/Olympus");
  });
});

describe("DashboardStore mirrors the session list and the URL", () => {
  it("takes the list's filters only when they differ", () => {
    const { store, calls } = setup();
    expect(store.syncFromList(defaultFilters())).toBe(false);
    expect(calls).toHaveLength(0);
    expect(store.syncFromList({ ...defaultFilters(), project: "web", minUserMessages: 3 })).toBe(true);
    expect([store.project, store.minUserMessages]).toEqual(["web", 3]);
    expect(paths(calls)).toEqual(ALL);
  });

  it("round-trips its URL parameters and ignores bad ones", () => {
    const { store } = setup();
    expect(store.fromUrl({ from: "2025-01-01", to: "2025-02-01", day: "2025-01-05", dow: "6", hour: "23", granularity: "month" })).toBe(true);
    expect(store.urlParams()).toEqual({ from: "2025-01-01", to: "2025-02-01", day: "2025-01-05", dow: "6", hour: "23", granularity: "month" });
    store.fromUrl({ from: "2025-02-02", to: "2025-02-01", day: "x", dow: "7", hour: "-1", granularity: "Week" });
    expect(store.urlParams()).toEqual({ from: "2025-01-01", to: "2025-02-01" });
  });

  it("leaves the default range out of the URL and returns to it when the URL has none", () => {
    const { store } = setup();
    expect(store.urlParams()).toEqual({});
    store.fromUrl({ from: "2025-01-01", to: "2025-02-01" });
    expect(store.fromUrl({ day: "2025-03-01" })).toBe(true);
    expect([store.from, store.to, store.selectedDate]).toEqual(["2024-03-10", "2025-03-10", "2025-03-01"]);
    expect(store.urlParams()).toEqual({ day: "2025-03-01" });
  });
});

vi.useRealTimers();
