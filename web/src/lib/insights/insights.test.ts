import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/client";
import type { GenerateHandlers, GenerateRequest, Insight, SkillMeta } from "../api/insights";
import { InsightsStore, SkillsStore, type InsightsDeps } from "./insights.svelte";
import { RANGE_VALUE, longLabel, shortLabel, slugify } from "./labels";

function insight(id: number, project: string | null = null): Insight {
  return { id, type: "daily_activity", date_from: "2024-05-01", date_to: "2024-05-01", project, agent: "claude", model: null, content: "c", created_at: "2024-05-01T10:00:00Z" };
}

// A generate call the test finishes by hand.
function controllable() {
  let handlers!: GenerateHandlers;
  let resolve!: (i: Insight) => void;
  let reject!: (e: unknown) => void;
  let signal: AbortSignal | undefined;
  const requests: GenerateRequest[] = [];
  const generate = vi.fn((body: GenerateRequest, h: GenerateHandlers, s?: AbortSignal) => {
    requests.push(body);
    handlers = h;
    signal = s;
    return new Promise<Insight>((res, rej) => {
      resolve = res;
      reject = rej;
      s?.addEventListener("abort", () => rej(new DOMException("aborted", "AbortError")));
    });
  });
  return { generate, requests, get handlers() { return handlers; }, resolve: (i: Insight) => resolve(i), reject: (e: unknown) => reject(e), get signal() { return signal; } };
}

function make(listed: Insight[][] = [], gen = controllable()) {
  const api = {
    listInsights: vi.fn(async () => ({ insights: listed.shift() ?? [] })),
    deleteInsight: vi.fn(async (_id: number) => undefined),
    generate: gen.generate as unknown as InsightsDeps["api"]["generate"],
  };
  let n = 0;
  const store = new InsightsStore({ api, newId: () => `task-${++n}`, now: () => new Date(2024, 4, 10, 12) });
  return { store, api, gen };
}

describe("InsightsStore controls", () => {
  it("starts on today and toggles range mode as the selector says", () => {
    const { store } = make();
    expect([store.dateFrom, store.dateTo]).toEqual(["2024-05-10", "2024-05-10"]);
    store.chooseType(RANGE_VALUE);
    expect(store.selectorValue).toBe(RANGE_VALUE);
    expect([store.dateFrom, store.dateTo]).toEqual(["2024-05-10", "2024-05-16"]);
    store.setTo("2024-05-01"); // an end before the start moves the start
    expect([store.dateFrom, store.dateTo]).toEqual(["2024-05-01", "2024-05-01"]);
    store.chooseType(RANGE_VALUE); // equal dates: extended again
    expect(store.dateTo).toBe("2024-05-07");
    store.setFrom("2024-05-09"); // a start after the end moves the end
    expect([store.dateFrom, store.dateTo]).toEqual(["2024-05-09", "2024-05-09"]);
    store.preset(30);
    expect([store.dateFrom, store.dateTo]).toEqual(["2024-04-11", "2024-05-10"]);
    store.chooseType("agent_analysis");
    expect(store.rangeMode).toBe(false);
    expect([store.type, store.dateFrom, store.dateTo]).toEqual(["agent_analysis", "2024-04-11", "2024-04-11"]);
  });
});

describe("InsightsStore generation", () => {
  it("sends the snapshot, keeps the last 200 log lines and selects the result", async () => {
    const { store, gen } = make();
    store.project = "web";
    store.promptText = "focus";
    const run = store.generate();
    expect(gen.requests[0]).toEqual({ type: "daily_activity", date_from: "2024-05-10", date_to: "2024-05-10", project: "web", prompt: "focus", agent: "claude" });
    gen.handlers.onStatus("writing");
    for (let i = 0; i < 250; i++) gen.handlers.onLog({ stream: "stdout", line: `l${i}` });
    const t = store.tasks[0];
    expect(t.phase).toBe("writing");
    expect(t.logs).toHaveLength(200);
    expect(t.logs[0].line).toBe("l50");
    expect(t.logs[199].line).toBe("l249");
    gen.resolve(insight(7, "web"));
    await run;
    expect(store.tasks).toHaveLength(0);
    expect(store.items.map((i) => i.id)).toEqual([7]);
    expect(store.selectedId).toBe(7);
  });

  it("leaves out an empty project and prompt", () => {
    const { store, gen } = make();
    void store.generate();
    expect(gen.requests[0]).toEqual({ type: "daily_activity", date_from: "2024-05-10", date_to: "2024-05-10", agent: "claude" });
  });

  it("reloads the list when the view moved to another project meanwhile", async () => {
    const { store, api, gen } = make([[insight(1, "b")]]);
    store.project = "a";
    const run = store.generate();
    store.project = "b";
    gen.resolve(insight(9, "a"));
    await run;
    expect(api.listInsights).toHaveBeenCalledTimes(1);
    expect(store.items.map((i) => i.id)).toEqual([1]);
    expect(store.selectedId).toBeNull();
  });

  it("turns a failure into an errored, selected task and removes a cancelled one", async () => {
    const { store, gen } = make();
    const failing = store.generate();
    gen.reject(new Error("claude CLI failed: exit status 1"));
    await failing;
    expect(store.tasks[0]).toMatchObject({ status: "error", error: "claude CLI failed: exit status 1" });
    expect(store.selectedTaskId).toBe("task-1");
    store.dismiss("task-1");
    expect(store.tasks).toHaveLength(0);
    expect(store.selectedTaskId).toBeNull();

    const cancelled = store.generate();
    store.stopAll();
    await cancelled;
    expect(store.tasks).toHaveLength(0);
  });
});

describe("InsightsStore list", () => {
  it("keeps only the newest load and clears a selection that vanished", async () => {
    const { store, api } = make();
    let release!: () => void;
    api.listInsights.mockImplementationOnce(() => new Promise((r) => (release = () => r({ insights: [insight(1)] }))));
    api.listInsights.mockImplementationOnce(async () => ({ insights: [insight(2)] }));
    store.selectedId = 1;
    const older = store.load();
    await store.load();
    release();
    await older;
    expect(store.items.map((i) => i.id)).toEqual([2]);
    expect(store.selectedId).toBeNull();
  });

  it("removes an insight on success or 404, keeps it on other failures", async () => {
    const { store, api } = make([[insight(1), insight(2), insight(3)]]);
    await store.load();
    store.select(2);
    await store.deleteInsight(2);
    expect(store.selectedId).toBeNull();
    api.deleteInsight.mockRejectedValueOnce(new ApiError(404, '{"error":"insight not found"}'));
    await store.deleteInsight(1);
    api.deleteInsight.mockRejectedValueOnce(new ApiError(500, "boom"));
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await store.deleteInsight(3);
    spy.mockRestore();
    expect(store.items.map((i) => i.id)).toEqual([3]);
  });
});

describe("SkillsStore", () => {
  const skill = (slug: string, name: string): SkillMeta => ({ slug, name, description: "", builtin: false });
  function makeSkills() {
    const api = {
      listSkills: vi.fn(async () => ({ skills: [skill("a", "A")] })),
      getSkill: vi.fn(),
      saveSkill: vi.fn(async (slug: string, body: { name: string; instruction: string }) => ({ ...skill(slug, body.name), instruction: body.instruction })),
      deleteSkill: vi.fn(async () => undefined),
      resetSkills: vi.fn(async () => ({ skills: [] })),
    };
    return { store: new SkillsStore({ api: api as never }), api };
  }

  it("checks slug, name and instruction in order before saving", async () => {
    const { store, api } = makeSkills();
    const body = { name: "", description: "", builtin: false, instruction: " " };
    expect(await store.save("", body)).toBe("Slug is required");
    expect(await store.save("x", body)).toBe("Name is required");
    expect(await store.save("x", { ...body, name: "X" })).toBe("Instruction is required");
    expect(api.saveSkill).not.toHaveBeenCalled();
  });

  it("replaces or appends the summary and shows the server's message on failure", async () => {
    const { store, api } = makeSkills();
    await store.load();
    expect(await store.save("a", { name: "A2", description: "", builtin: false, instruction: "i" })).toBe("");
    expect(await store.save("b", { name: "B", description: "", builtin: false, instruction: "i" })).toBe("");
    expect(store.templates.map((t) => t.name)).toEqual(["A2", "B"]);
    api.saveSkill.mockRejectedValueOnce(new ApiError(400, '{"error":"skill name is required"}'));
    expect(await store.save("c", { name: "C", description: "", builtin: false, instruction: "i" })).toBe("skill name is required");
    api.saveSkill.mockRejectedValueOnce(new Error("network"));
    expect(await store.save("c", { name: "C", description: "", builtin: false, instruction: "i" })).toBe("Failed to save skill");
  });
});

describe("labels", () => {
  const skills: SkillMeta[] = [{ slug: "weekly_review", name: "Weekly Code Review Notes", description: "", builtin: false }];
  it.each([
    ["weekly_review", "2024-05-01", "2024-05-01", "Weekly Code", "Weekly Code Review Notes"],
    ["weekly_review", "2024-05-01", "2024-05-03", "Weekly Code (Range)", "Weekly Code Review Notes (Range)"],
    ["agent_analysis", "2024-05-01", "2024-05-01", "Analysis", "Agent Analysis"],
    ["daily_activity", "2024-05-01", "2024-05-01", "Daily", "Daily Activity"],
    ["daily_activity", "2024-05-01", "2024-05-02", "Range", "Date Range Activity"],
  ])("%s %s..%s", (type, from, to, short, long) => {
    expect(shortLabel(skills, type, from, to)).toBe(short);
    expect(longLabel(skills, type, from, to)).toBe(long);
  });

  it.each([
    ["Weekly Review!", "weekly_review"],
    ["  --Ünïcode  Mix 2--", "n_code_mix_2"],
    ["a".repeat(80), "a".repeat(64)],
  ])("slug of %s", (name, slug) => {
    expect(slugify(name)).toBe(slug);
  });
});
