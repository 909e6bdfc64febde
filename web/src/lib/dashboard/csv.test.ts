import { describe, expect, it } from "vitest";
import { buildCsv, csvCell, csvFileName } from "./csv";
import type { AnalyticsSummary, ProjectsResponse, ToolsResponse, VelocityResponse } from "./types";

describe("csvCell", () => {
  it.each([
    ["plain", "plain"],
    [42, "42"],
    ["=SUM(A1)", "'=SUM(A1)"],
    ["+1", "'+1"],
    ["-2", "'-2"],
    ["@cmd", "'@cmd"],
    ["\tx", "'\tx"],
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["two\nlines", '"two\nlines"'],
    ["=a,b", '"\'=a,b"'],
    ["\nx", '"\'\nx"'],
  ])("%j is written %j", (value, cell) => {
    expect(csvCell(value)).toBe(cell);
  });
});

describe("buildCsv", () => {
  const summary: AnalyticsSummary = {
    total_sessions: 12, total_messages: 340, active_projects: 3, active_days: 9, avg_messages: 28.3,
    median_messages: 20, p90_messages: 61, concentration: 0.4567, most_active_project: "=evil", agents: {},
  };
  const projects: ProjectsResponse = {
    projects: [{ name: "api, server", sessions: 2, messages: 40, avg_messages: 20, median_messages: 18, agents: {} }],
  };
  const tools: ToolsResponse = { total_calls: 5, by_category: [{ category: "Read", count: 5, pct: 100 }], by_agent: [], trend: [] };
  const velocity: VelocityResponse = {
    overall: {
      turn_cycle_sec: { p50: 3.5, p90: 12 }, first_response_sec: { p50: 1, p90: 2 },
      msgs_per_active_min: 1.5, chars_per_active_min: 300, tool_calls_per_active_min: 0.5,
    },
    by_agent: [], by_complexity: [],
  };

  it("writes the sections in order, separated by one blank line, with safe cells", () => {
    const text = buildCsv({
      summary,
      activity: { series: [{ date: "2025-03-01", sessions: 1, messages: 2, user_messages: 1, assistant_messages: 1, tool_calls: 3, thinking_messages: 0 }] },
      projects, tools, velocity,
    });
    expect(text.split("\n\n").map((s) => s.split("\n")[0])).toEqual(["Summary", "Activity", "Projects", "Tool Usage", "Velocity"]);
    expect(text).toContain("Most Active Project,'=evil\nConcentration,45.7%");
    expect(text).toContain('Projects\nName,Sessions,Messages,Avg Messages,Median Messages\n"api, server",2,40,20,18');
    expect(text).toContain("Category,Count,Percentage\nRead,5,100%");
    expect(text).toContain("2025-03-01,1,2,1,1,3,0");
    expect(text.endsWith("Turn Cycle (sec),3.5,12\nFirst Response (sec),1,2\nMsgs / Active Min,1.5,\nChars / Active Min,300,\nTools / Active Min,0.5,")).toBe(true);
  });

  it("leaves out panels without data", () => {
    const text = buildCsv({ summary: null, activity: { series: null }, projects: { projects: [] }, tools, velocity: null });
    expect(text).toBe("Tool Usage\nCategory,Count,Percentage\nRead,5,100%");
    expect(buildCsv({ summary: null, activity: null, projects: null, tools: null, velocity: null })).toBe("");
    expect(csvFileName("2025-01-01", "2025-03-31")).toBe("analytics-2025-01-01-to-2025-03-31.csv");
  });
});
