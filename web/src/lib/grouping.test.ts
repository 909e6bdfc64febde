import { describe, expect, it } from "vitest";
import type { Session } from "./api/types";
import {
  buildRows, findRowIndex, groupSessions, sessionName, starredGroups, visibleRange, type ListRow,
} from "./grouping";

function s(id: string, over: Partial<Session> = {}): Session {
  return {
    id,
    project: "p",
    machine: "local",
    agent: "claude",
    first_message: `hello from ${id}`,
    message_count: 2,
    user_message_count: 1,
    ...over,
  };
}

const keys = (gs: ReturnType<typeof groupSessions>) => gs.map((g) => [g.key, g.sessions.map((x) => x.id)]);

describe("groupSessions", () => {
  it("chains continuations under their root and picks the latest-ended as primary", () => {
    const gs = groupSessions([
      s("C", { parent_session_id: "B", relationship_type: "continuation", started_at: "2025-01-01T12:00:00Z", ended_at: "2025-01-01T13:00:00Z", message_count: 5 }),
      s("A", { started_at: "2025-01-01T10:00:00Z", ended_at: "2025-01-01T10:30:00Z", message_count: 3 }),
      s("B", { parent_session_id: "A", relationship_type: "continuation", started_at: "2025-01-01T11:00:00Z", ended_at: "2025-01-01T11:30:00Z", message_count: 4 }),
    ]);
    expect(keys(gs)).toEqual([["A", ["A", "B", "C"]]]);
    expect(gs[0].primarySessionId).toBe("C");
    expect(gs[0].totalMessages).toBe(12);
    expect(gs[0].startedAt).toBe("2025-01-01T10:00:00Z");
    expect(gs[0].endedAt).toBe("2025-01-01T13:00:00Z");
    expect(gs[0].firstMessage).toBe("hello from A");
  });

  it("shows the root when any member is a subagent", () => {
    const gs = groupSessions([
      s("A", { ended_at: "2025-01-01T10:00:00Z" }),
      s("S", { parent_session_id: "A", relationship_type: "subagent", ended_at: "2025-01-01T11:00:00Z" }),
    ]);
    expect(gs[0].primarySessionId).toBe("A");
  });

  it.each([
    ["parent not loaded", [s("X", { parent_session_id: "missing" })], [["X", ["X"]]]],
    ["parent cycle", [s("A", { parent_session_id: "B" }), s("B", { parent_session_id: "A" })], [["B", ["A", "B"]]]],
    ["self parent", [s("A", { parent_session_id: "A" })], [["A", ["A"]]]],
  ])("roots: %s", (_name, sessions, want) => {
    expect(keys(groupSessions(sessions as Session[]))).toEqual(want);
  });

  it("puts a teammate into the lead of its project that started nearest", () => {
    const gs = groupSessions([
      s("L1", { started_at: "2025-01-01T10:00:00Z" }),
      s("L2", { started_at: "2025-01-01T11:00:00Z" }),
      s("Lq", { project: "q", started_at: "2025-01-01T10:04:00Z" }),
      s("T", { started_at: "2025-01-01T10:05:00Z", first_message: '<teammate-message from="lead">Task #1: fix it</teammate-message>' }),
    ]);
    expect(keys(gs)).toEqual([["L1", ["L1", "T"]], ["L2", ["L2"]], ["Lq", ["Lq"]]]);
  });

  it("merges teammate groups of a project without a lead, and leaves a lone one alone", () => {
    const tm = (id: string, project: string) =>
      s(id, { project, started_at: `2025-01-01T10:0${id.length}:00Z`, first_message: "<teammate-message>hi</teammate-message>" });
    const gs = groupSessions([tm("T1", "p"), tm("T22", "p"), tm("U1", "r")]);
    expect(keys(gs)).toEqual([["T1", ["T1", "T22"]], ["U1", ["U1"]]]);
  });

  it("sorts members by start and chooses the primary after absorption", () => {
    const gs = groupSessions([
      s("L", { started_at: "2025-01-01T10:00:00Z", ended_at: "2025-01-01T10:10:00Z" }),
      s("T", { started_at: "2025-01-01T09:00:00Z", ended_at: "2025-01-01T12:00:00Z", first_message: "<teammate-message>x</teammate-message>" }),
    ]);
    expect(gs[0].sessions.map((x) => x.id)).toEqual(["T", "L"]);
    expect(gs[0].primarySessionId).toBe("T");
  });
});

describe("starredGroups", () => {
  const groups = groupSessions([
    s("A", { ended_at: "2025-01-01T10:00:00Z" }),
    s("B", { parent_session_id: "A", relationship_type: "continuation", ended_at: "2025-01-01T12:00:00Z" }),
    s("C", { ended_at: "2025-01-01T09:00:00Z" }),
  ]);

  it("keeps starred members only, drops empty groups and re-chooses the primary", () => {
    const out = starredGroups(groups, new Set(["A"]));
    expect(out.map((g) => [g.key, g.primarySessionId, g.sessions.length])).toEqual([["A", "A", 1]]);
  });

  it("keeps a group untouched when all members are starred", () => {
    expect(starredGroups(groups, new Set(["A", "B", "C"]))).toEqual(groups);
  });
});

describe("sessionName", () => {
  it.each([
    ["display name wins", s("x", { display_name: "My name" }), "My name"],
    ["long display name is cut to 50", s("x", { display_name: "n".repeat(60) }), "n".repeat(49) + "…"],
    ["teammate task", s("x", { first_message: '<teammate-message from="lead" color="blue">Task #12: Refactor the parser 2. Then test</teammate-message>' }), "Refactor the parser"],
    ["teammate task at end", s("x", { first_message: "<teammate-message>Task 3:  Write docs\n</teammate-message>" }), "Write docs"],
    ["teammate team sentence", s("x", { first_message: '<teammate-message>You are on the team. Lead is alice. Review the PRs</teammate-message>' }), "Review the PRs"],
    ["teammate you-are", s("x", { first_message: "<teammate-message>You are a teammate of lead. Check the build</teammate-message>" }), "Check the build"],
    ["first message", s("x", { first_message: "fix the flaky test" }), "fix the flaky test"],
    ["project when no message", s("x", { first_message: null, project: "a-very-long-project-name-that-goes-on-and-on" }), "a-very-long-project-name-that…"],
  ])("%s", (_name, session, want) => {
    expect(sessionName(session)).toBe(want);
  });
});

describe("buildRows", () => {
  const sessions = [
    s("R", { started_at: "2025-01-01T10:00:00Z", ended_at: "2025-01-01T10:05:00Z" }),
    s("F", { parent_session_id: "R", relationship_type: "fork", ended_at: "2025-01-01T11:00:00Z" }),
    s("S1", { parent_session_id: "R", relationship_type: "subagent", ended_at: "2025-01-01T10:01:00Z" }),
    s("S2", { parent_session_id: "S1", relationship_type: "continuation", ended_at: "2025-01-01T10:02:00Z" }),
    s("X", { agent: "codex", project: "q", ended_at: "2025-01-01T09:00:00Z" }),
  ];
  const groups = groupSessions(sessions);
  const ids = (rows: ListRow[]) => rows.map((r) => `${r.id}@${r.top}`);

  it("flattens collapsed and expanded groups with heights and positions", () => {
    expect(ids(buildRows(groups, { mode: "none", collapsedSections: new Set(), expanded: new Set() }))).toEqual([
      "session:R@0",
      "session:X@42",
    ]);
    const expanded = new Set(["R", "subagent:R"]);
    const rows = buildRows(groups, { mode: "none", collapsedSections: new Set(), expanded });
    expect(ids(rows)).toEqual([
      "session:R@0",
      "child:F@42",
      "subagent-group:R@76",
      "child:S2@104",
      "child:S1@138",
      "session:X@172",
    ]);
    expect(rows[2].count).toBe(2);
    expect(rows.map((r) => r.depth)).toEqual([0, 1, 1, 2, 2, 0]);
  });

  it("sections by agent, largest first, with collapsed sections showing only their header", () => {
    const rows = buildRows(groups, { mode: "agent", collapsedSections: new Set(["codex"]), expanded: new Set() });
    expect(ids(rows)).toEqual(["header:claude@0", "session:claude:R@28", "header:codex@70"]);
    expect(rows[0].count).toBe(1);
  });

  it("finds the row that shows a session", () => {
    const rows = buildRows(groups, { mode: "none", collapsedSections: new Set(), expanded: new Set(["R"]) });
    expect(findRowIndex(rows, "R")).toBe(0); // R is the primary (a subagent is in the group)
    expect(findRowIndex(rows, "F")).toBe(1);
    expect(findRowIndex(rows, "S1")).toBe(-1); // inside the collapsed "Subagents" row
  });
});

describe("visibleRange", () => {
  const rows: ListRow[] = Array.from({ length: 1000 }, (_, i) => ({
    id: String(i), type: "session", label: "", count: 1, group: null, session: null,
    isChild: false, depth: 0, isLastChild: false, height: 42, top: i * 42,
  }));

  it.each([
    ["top of the list", 0, 600, [0, 25]],
    ["middle", 10_000, 600, [228, 263]],
    ["past the end", 100_000, 600, [1000, 1000]],
  ])("%s", (_name, scrollTop, height, want) => {
    expect(visibleRange(rows, scrollTop, height)).toEqual(want);
  });

  it("covers the whole viewport plus overscan", () => {
    const [a, b] = visibleRange(rows, 5000, 800);
    expect(rows[a].top).toBeLessThanOrEqual(5000 - 420 + 42);
    expect(rows[a].top + rows[a].height).toBeGreaterThan(5000 - 420);
    expect(rows[b - 1].top).toBeLessThanOrEqual(5000 + 800 + 420);
    expect(rows[b].top).toBeGreaterThan(5000 + 800 + 420);
  });
});

describe("teammate leads", () => {
  const mate = (id: string, at: string) =>
    s(id, { started_at: at, first_message: "<teammate-message>x</teammate-message>" });
  it.each([
    ["nearest below", "10:20", "L10"],
    ["nearest above", "10:50", "L11"],
    ["before all", "08:00", "L10"],
    ["after all", "13:00", "L12"],
    // equal distance: the lead that comes first in the list wins
    ["tie between neighbours", "10:30", "L11"],
  ])("%s", (_name, at, want) => {
    const gs = groupSessions([
      s("L11", { started_at: "2025-01-01T11:00:00Z" }),
      s("L10", { started_at: "2025-01-01T10:00:00Z" }),
      s("L10b", { started_at: "2025-01-01T10:00:00Z" }),
      s("L12", { started_at: "2025-01-01T12:00:00Z" }),
      mate("T", `2025-01-01T${at}:00Z`),
    ]);
    const lead = gs.find((g) => g.sessions.some((x) => x.id === "T"))!;
    expect(lead.key).toBe(want);
  });
});
