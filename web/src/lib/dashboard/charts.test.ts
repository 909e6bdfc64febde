import { describe, expect, it } from "vitest";
import {
  agentComparison, barRange, formatMinutes, formatRate, formatSeconds, heatmapLayout, hourGrid, hourSelectionLabel,
  lengthBucketRange, presetRange, projectRows, timelineBars, timezoneLabel, trendColumns,
} from "./charts";
import type { ActivityEntry, AnalyticsSummary, ProjectAnalytics, ToolsResponse, VelocityResponse } from "./types";

function days(from: string, n: number): string[] {
  const out: string[] = [];
  const d = new Date(from + "T00:00:00Z");
  for (let i = 0; i < n; i++) {
    out.push(d.toISOString().slice(0, 10));
    d.setUTCDate(d.getUTCDate() + 1);
  }
  return out;
}

describe("heatmapLayout", () => {
  it("starts a column on each Sunday after the first entry and puts Sunday on top", () => {
    // 2025-02-27 is a Thursday; 2025-03-02 a Sunday.
    const entries = days("2025-02-27", 10).map((date) => ({ date, value: 1, level: 1 }));
    const l = heatmapLayout(entries);
    const at = (date: string) => l.cells.find((c) => c.date === date)!;
    expect([at("2025-02-27").x, at("2025-02-27").y]).toEqual([36, 16 + 4 * 18]);
    expect([at("2025-03-01").x, at("2025-03-01").y]).toEqual([36, 16 + 6 * 18]);
    expect([at("2025-03-02").x, at("2025-03-02").y]).toEqual([36 + 18, 16]);
    expect(l.width).toBe(2 * 18 + 40);
    // February is first seen on a Thursday, March on a Sunday: only March is labelled.
    expect(l.months).toEqual([{ x: 54, label: "Mar" }]);
  });

  it("a range that starts on a Sunday does not open an empty column", () => {
    const l = heatmapLayout(days("2025-03-02", 7).map((date) => ({ date, value: 0, level: 0 })));
    expect(new Set(l.cells.map((c) => c.x))).toEqual(new Set([36]));
    expect(heatmapLayout([]).cells).toEqual([]);
  });
});

describe("timelineBars", () => {
  const entry = (date: string, messages: number): ActivityEntry => ({
    date, sessions: 0, messages, user_messages: 0, assistant_messages: 0, tool_calls: 0, thinking_messages: 0,
  });

  it("scales the largest bar to 120 pixels on a base at 140 and keeps empty bars visible", () => {
    const bars = timelineBars([entry("2025-01-01", 10), entry("2025-01-02", 5), entry("2025-01-03", 0)], "messages", 300);
    expect(bars.map((b) => b.height)).toEqual([120, 60, 1]);
    expect(bars.map((b) => b.y + b.height)).toEqual([140, 140, 140]);
    expect(bars[0].width).toBe(Math.floor((300 - 6) / 3));
    expect(bars[1].x).toBe(bars[0].width + 2);
  });

  it("keeps bars at least 6 pixels wide and labels every k-th date", () => {
    const series = days("2025-01-01", 40).map((d) => entry(d, 1));
    const bars = timelineBars(series, "messages", 100);
    expect(bars[0].width).toBe(6);
    // k = floor(40 / 8) = 5
    expect(bars.filter((b) => b.label !== null).map((b) => b.entry.date)).toEqual(
      series.filter((_, i) => i % 5 === 0).map((e) => e.date),
    );
    expect(bars[0].label).toBe("Jan 1");
  });

  it("an all-zero series scales against 1, not by zero", () => {
    const bars = timelineBars([entry("2025-01-01", 0)], "sessions", 100);
    expect(bars[0].height).toBe(1);
    expect(Number.isFinite(bars[0].y)).toBe(true);
  });
});

describe("ranges", () => {
  it.each([
    ["7d", null, "2025-03-03"],
    ["1y", null, "2024-03-10"],
    ["All", "2023-05-06T10:00:00Z", "2023-05-06"],
    ["All", "2023", "2024-03-10"],
    ["All", null, "2024-03-10"],
  ] as const)("preset %s with earliest %s starts at %s", (preset, earliest, from) => {
    expect(presetRange(preset, "2025-03-10", earliest)).toEqual({ from, to: "2025-03-10" });
  });

  it.each([
    ["2025-03-02", "week", "2025-03-08"],
    ["2024-12-29", "week", "2025-01-04"],
    ["2024-02-01", "month", "2024-02-29"],
    ["2025-12-01", "month", "2025-12-31"],
  ] as const)("a %s %s bar spans to %s", (date, g, to) => {
    expect(barRange(date, g)).toEqual({ from: date, to });
  });

  it.each([
    ["America/New_York", "New York"],
    ["America/Argentina/Buenos_Aires", "Buenos Aires"],
    ["UTC", "UTC"],
  ])("time zone %s is titled %s", (tz, label) => {
    expect(timezoneLabel(tz)).toBe(label);
  });
});

describe("hourGrid", () => {
  it("levels cells by their share of the busiest cell", () => {
    const cells = [
      { day_of_week: 0, hour: 9, messages: 100 },
      { day_of_week: 1, hour: 10, messages: 25 },
      { day_of_week: 2, hour: 11, messages: 26 },
      { day_of_week: 3, hour: 12, messages: 75 },
      { day_of_week: 4, hour: 13, messages: 76 },
      { day_of_week: 6, hour: 23, messages: -3 },
    ];
    const g = hourGrid(cells);
    expect([g[0][9], g[1][10], g[2][11], g[3][12], g[4][13]].map((c) => c.level)).toEqual([4, 1, 2, 3, 4]);
    expect(g[6][23].level).toBe(0);
    expect(g[5][0]).toEqual({ messages: 0, level: 0 });
  });

  it.each([
    [0, 9, "Mon 09:00"],
    [null, 14, "14:00"],
    [6, null, "Sun"],
  ] as const)("selection %s/%s reads %s", (dow, hour, text) => {
    expect(hourSelectionLabel(dow, hour)).toBe(text);
  });
});

describe("projectRows", () => {
  const project = (i: number, messages: number): ProjectAnalytics => ({
    name: `project-${i}`, sessions: 1, messages, avg_messages: 0, median_messages: 0, agents: { claude: 2, codex: 5 },
  });

  it("shows the fifteen largest and sums the rest into one row", () => {
    const rows = projectRows(Array.from({ length: 20 }, (_, i) => project(i, i + 1)));
    expect(rows).toHaveLength(16);
    expect(rows[0]).toMatchObject({ name: "project-19", share: 1, clickable: true });
    expect(rows[15]).toMatchObject({ label: "Other (5)", messages: 1 + 2 + 3 + 4 + 5, sessions: 5, clickable: false });
    expect(rows[0].title).toBe("20 messages | 1 sessions | codex: 5, claude: 2");
  });

  it("cuts long names but keeps the full one", () => {
    const [row] = projectRows([{ ...project(0, 1), name: "a-very-long-project-name-that-goes-on" }]);
    expect(row.label).toBe("a-very-long-project-name");
    expect(row.name).toBe("a-very-long-project-name-that-goes-on");
  });
});

describe("formatting", () => {
  it.each([
    [0, "-"], [-1, "-"], [0.4567, "457ms"], [12.34, "12.3s"], [60, "1m"], [125.4, "2m 5s"], [119.6, "2m"],
  ])("seconds %s read %s", (sec, text) => {
    expect(formatSeconds(sec)).toBe(text);
  });

  it.each([
    [44.6, "45m"], [60, "1h"], [125, "2h 5m"], [179.7, "3h"],
  ])("minutes %s read %s", (min, text) => {
    expect(formatMinutes(min)).toBe(text);
  });

  it("rates and length buckets", () => {
    expect([formatRate(0), formatRate(3.14159)]).toEqual(["-", "3.1"]);
    expect(lengthBucketRange("5-10")).toEqual({ min: 5, max: 10 });
    expect(lengthBucketRange("100+")).toEqual({ min: 100, max: 0 });
    expect(lengthBucketRange("short")).toBeNull();
  });
});

describe("trendColumns", () => {
  it("scales by each entry's total with a visible floor", () => {
    const cols = trendColumns([
      { date: "2025-03-03", by_category: { Read: 400, Bash: 300, Edit: 200, Grep: 80, Write: 20 } },
      { date: "2025-03-10", by_category: {} },
    ]);
    expect(cols.map((c) => [c.label, c.total, c.heightPct])).toEqual([["03-03", 1000, 100], ["03-10", 0, 2]]);
    expect(cols[0].title).toBe("2025-03-03 | 1000 total | Read: 400, Bash: 300, Edit: 200, Grep: 80");
  });
});

describe("agentComparison", () => {
  const overview = (p50: number) => ({
    turn_cycle_sec: { p50, p90: 0 }, first_response_sec: { p50: 0, p90: 0 },
    msgs_per_active_min: 2, chars_per_active_min: 0, tool_calls_per_active_min: 1,
  });

  it("joins agents named by any answer, sorted, counting what an answer lacks as 0", () => {
    const summary = { agents: { codex: { sessions: 3, messages: 30 } } } as unknown as AnalyticsSummary;
    const velocity = { overall: overview(0), by_agent: [{ label: "claude", sessions: 2, overview: overview(4) }], by_complexity: [] } as VelocityResponse;
    const tools = {
      total_calls: 9, by_category: [], trend: [],
      by_agent: [{ agent: "claude", total: 9, categories: [
        { category: "Read", count: 4, pct: 44 }, { category: "Bash", count: 3, pct: 33 },
        { category: "Edit", count: 1, pct: 11 }, { category: "Grep", count: 1, pct: 11 },
      ] }],
    } as ToolsResponse;
    const rows = agentComparison(summary, velocity, tools);
    expect(rows.map((r) => r.agent)).toEqual(["claude", "codex"]);
    expect(rows[0]).toMatchObject({ sessions: 0, cycleP50: 4, toolCalls: 9, topCategories: "Read, Bash, Edit" });
    expect(rows[1]).toMatchObject({ sessions: 3, messages: 30, cycleP50: 0, toolCalls: 0, topCategories: "-" });
  });

  it("one agent gives one row (the panel then shows its empty text)", () => {
    const summary = { agents: { claude: { sessions: 1, messages: 1 } } } as unknown as AnalyticsSummary;
    expect(agentComparison(summary, null, null)).toHaveLength(1);
  });
});
