// Generated transcripts for the mock server: every session of the archive
// gets messages shaped like the API's (display text with thinking and tool
// headers, tool calls with results), and a few fixed sessions serve the
// viewer's browser tests: a rich demo, its subagent, a long session and one
// for live appends.

export const VIEWER = {
  demo: "viewer-demo",
  sub: "agent-viewer-demo-sub",
  long: "viewer-long",
  live: "viewer-live",
};
export const LONG_COUNT = 25_000;
export const FIND_WORD = "zebracrossing";
export const DEMO_PHRASE = "flaky payment test";

const FILES = ["src/parser/content.ts", "src/server/routes.ts", "web/src/App.svelte", "internal/db/store.go", "README.md"];
const MODELS = ["claude-sonnet-4", "claude-sonnet-4", "claude-sonnet-4", "claude-haiku-4"];

const iso = (t) => new Date(t).toISOString();

function call(tool_name, category, input, result, extra = {}) {
  const c = { tool_name, category, input_json: JSON.stringify(input) };
  if (result) {
    c.result_content = result;
    c.result_content_length = result.length;
  }
  return { ...c, ...extra };
}

/** One generic message of a long transcript; the pattern repeats every 8 ordinals. */
function genericMessage(sessionId, ordinal, start) {
  const turn = Math.floor(ordinal / 8);
  const file = FILES[turn % FILES.length];
  const ts = iso(start + ordinal * 20_000);
  const base = { session_id: sessionId, ordinal, timestamp: ts, is_system: false, has_thinking: false, has_tool_use: false };
  switch (ordinal % 8) {
    case 0:
      return { ...base, role: "user", content: `Turn ${turn}: please look at \`${file}\` and fix the **failing check** in step ${turn}.${turn % 97 === 13 ? ` Remember the ${FIND_WORD} case.` : ""}` };
    case 1:
      return {
        ...base, role: "assistant", model: MODELS[turn % MODELS.length], has_thinking: true,
        content: `[Thinking]\nThe user wants step ${turn} fixed. I should read ${file} first and then run the tests.\n[/Thinking]\nI'll start by reading \`${file}\` to see what step ${turn} does.`,
      };
    case 2:
      return {
        ...base, role: "assistant", model: MODELS[0], has_tool_use: true,
        content: `[Read: ${file}]`,
        tool_calls: [call("Read", "Read", { file_path: file }, `export function step${turn}() {\n  return ${turn};\n}\n`)],
      };
    case 3:
      return {
        ...base, role: "assistant", model: MODELS[0], has_tool_use: true,
        content: `[Bash: Run the tests]\n$ npm test -- --run step${turn}`,
        tool_calls: [call("Bash", "Bash", { command: `npm test -- --run step${turn}`, description: "Run the tests" }, `✓ step${turn} (3 tests) 12ms\n\nTest Files  1 passed (1)`)],
      };
    case 4:
      return {
        ...base, role: "assistant", model: MODELS[0], has_tool_use: true,
        content: `[Edit: ${file}]`,
        tool_calls: [call("Edit", "Edit", { file_path: file, old_string: `return ${turn};`, new_string: `return ${turn + 1};` }, "The file has been updated.")],
      };
    case 5:
      return {
        ...base, role: "assistant", model: MODELS[0],
        content: `Fixed step ${turn}. The change:\n\n\`\`\`ts\nexport function step${turn}() {\n  return ${turn + 1};\n}\n\`\`\`\n\n- the off-by-one is gone\n- tests pass`,
      };
    case 6:
      return { ...base, role: "user", content: `Thanks. Anything else in step ${turn}?` };
    default:
      return { ...base, role: "assistant", model: MODELS[0], content: `No, step ${turn} is done. Next I would look at **step ${turn + 1}**.` };
  }
}

function withIds(list, baseId) {
  return list.map((m, i) => ({ id: baseId + i, content_length: m.content.length, ...m }));
}

function demoMessages(sessionId, start) {
  const ts = (i) => iso(start + i * 45_000);
  const m = (role, content, extra = {}) => ({ session_id: sessionId, role, content, has_thinking: false, has_tool_use: false, is_system: false, ...extra });
  const list = [
    m("user", "<command-name>/clear</command-name>"),
    m("user", `Fix the ${DEMO_PHRASE} in \`billing/checkout.ts\`. See [the CI run](https://ci.example.com/run/42) and [this](javascript:alert(1)).\n\nIt fails about 1 in 10 runs.<script>alert(1)</script><img src=x onerror="alert(1)">`),
    m("assistant", "[Thinking]\nA flaky test usually means shared state or timing. Let me look at the test and the checkout code before guessing.\n[/Thinking]\nI'll look at the test file and the checkout code first.", { has_thinking: true, model: "claude-sonnet-4" }),
    m("assistant", "[Read: billing/checkout.test.ts]", {
      has_tool_use: true, model: "claude-sonnet-4",
      tool_calls: [call("Read", "Read", { file_path: "billing/checkout.test.ts" }, "import { checkout } from './checkout';\n\ntest('charges once', async () => {\n  await checkout(cart);\n  expect(gateway.calls).toBe(1);\n});\n")],
    }),
    m("assistant", "[Grep: retryPayment]", {
      has_tool_use: true, model: "claude-sonnet-4",
      tool_calls: [call("Grep", "Grep", { pattern: "retryPayment", path: "billing", output_mode: "content" }, "billing/checkout.ts:41:  await retryPayment(order, { attempts: 3 });")],
    }),
    m("assistant", "[Bash: Run the test 20 times]\n$ for i in $(seq 20); do\n  npx vitest run billing/checkout.test.ts || break\n\ndone", {
      has_tool_use: true, model: "claude-sonnet-4",
      tool_calls: [call("Bash", "Bash", { command: "for i in $(seq 20); do\n  npx vitest run billing/checkout.test.ts || break\n\ndone", description: "Run the test 20 times" }, "✓ billing/checkout.test.ts (1 test)\n...\n✗ charges once: expected 2 to be 1")],
    }),
    m("assistant", "[Thinking]\nThe retry fires while the first charge is still pending, so the gateway sees two calls. The fix is to await the pending charge before retrying.\n[/Thinking]\nThe retry runs while the first charge is still in flight, so the gateway is **charged twice**. Here is the fix:\n\n```ts\nconst pending = await gateway.pendingCharge(order.id);\nif (!pending) await retryPayment(order, { attempts: 3 });\n```\n\n| run | before | after |\n|---|---|---|\n| 20× | 2 failures | 0 failures |", { has_thinking: true, model: "claude-sonnet-4" }),
    m("assistant", "[Patch: billing/checkout.ts]", {
      has_tool_use: true, model: "gpt-5-codex",
      tool_calls: [call("apply_patch", "Edit", { path: "billing/checkout.ts", patch: "*** Begin Patch\n*** Update File: billing/checkout.ts\n@@\n-  await retryPayment(order, { attempts: 3 });\n+  const pending = await gateway.pendingCharge(order.id);\n+  if (!pending) await retryPayment(order, { attempts: 3 });\n*** End Patch" }, "Success. Updated the following files:\nM billing/checkout.ts")],
    }),
    m("assistant", "[Task: Check other callers of retryPayment (Explore)]", {
      has_tool_use: true, model: "claude-sonnet-4",
      tool_calls: [call("Task", "Task", { description: "Check other callers of retryPayment", subagent_type: "Explore", prompt: "Find every caller of retryPayment and report whether it can run while a charge is pending." }, "Two callers: checkout.ts (fixed) and refunds.ts (safe: it awaits the refund first).", {
        subagent_session_id: VIEWER.sub,
        result_events: [
          { event_index: 0, status: "running", source: "task", agent_id: "explore-1", content: "Searching billing/ for retryPayment" },
          { event_index: 1, status: "completed", source: "task", agent_id: "explore-1", content: "Two callers found" },
        ],
      })],
    }),
    m("assistant", "[Skill: release-notes]\nWrite one line per user-visible change.\nKeep it short.\n[/Skill]\nI'll add a line to the release notes as well.", { model: "claude-sonnet-4" }),
    m("assistant", "[Todo List]\n  ✓ Reproduce the flaky test\n  ✓ Fix the double charge\n  → Update the release notes", {
      has_tool_use: true, model: "claude-sonnet-4",
      tool_calls: [call("TodoWrite", "Tool", { todos: [{ content: "Reproduce the flaky test", status: "completed" }, { content: "Fix the double charge", status: "completed" }, { content: "Update the release notes", status: "in_progress" }] }, "Todos have been modified successfully")],
    }),
    m("user", "Stop hook feedback: nothing to report", {}),
    m("assistant", "Done: the test passed **20 of 20** runs after the change. Use `git diff billing/` to review it.", { model: "claude-sonnet-4" }),
    m("user", "Great, thanks!"),
  ];
  list.push(m("assistant", "system notice", { is_system: true }));
  return list.map((x, i) => ({ ...x, ordinal: i, timestamp: ts(i) }));
}

function subMessages(sessionId, start) {
  const m = (role, content, extra = {}) => ({ session_id: sessionId, role, content, has_thinking: false, has_tool_use: false, is_system: false, ...extra });
  const list = [
    m("user", "Find every caller of retryPayment and report whether it can run while a charge is pending."),
    m("assistant", "[Grep: retryPayment]", { has_tool_use: true, model: "claude-haiku-4", tool_calls: [call("Grep", "Grep", { pattern: "retryPayment" }, "billing/checkout.ts:41\nbilling/refunds.ts:17")] }),
    m("assistant", "Two callers: `checkout.ts` (the one being fixed) and `refunds.ts`, which awaits the refund first and is safe.", { model: "claude-haiku-4" }),
  ];
  return list.map((x, i) => ({ ...x, ordinal: i, timestamp: iso(start + i * 10_000) }));
}

/** The fixed sessions of the viewer tests, as session records. */
export function viewerSessions(now, longCount = LONG_COUNT) {
  // Every one ends a day and a half ago, whatever its length.
  const end = now - 36 * 3600_000;
  const rec = (id, first, count, users, extra = {}) => ({
    id, project: "billing-service", machine: "local", agent: "claude", first_message: first,
    started_at: iso(end - count * 45_000), ended_at: iso(end), message_count: count, user_message_count: users,
    total_output_tokens: 48_200, peak_context_tokens: 131_000, has_total_output_tokens: true, has_peak_context_tokens: true,
    is_automated: false, created_at: iso(end - count * 45_000), ...extra,
  });
  return [
    rec(VIEWER.demo, `Fix the ${DEMO_PHRASE} in billing/checkout.ts`, 15, 4, { display_name: "Viewer demo: flaky payment test" }),
    rec(VIEWER.sub, "Find every caller of retryPayment", 3, 1, { parent_session_id: VIEWER.demo, relationship_type: "subagent", total_output_tokens: 900, peak_context_tokens: 12_000 }),
    rec(VIEWER.long, "Turn 0: please look at src/parser/content.ts", longCount, Math.ceil(longCount / 4), { display_name: "Viewer long session" }),
    rec(VIEWER.live, "Turn 0: please look at src/parser/content.ts", 14, 4, { display_name: "Viewer live session" }),
  ];
}

/**
 * A per-session message store: generated on first use, appended to by the
 * live-update hook. IDs are unique across the archive.
 */
export class TranscriptStore {
  constructor() {
    this.bySession = new Map();
    this.nextBase = 1;
  }

  messages(session) {
    let list = this.bySession.get(session.id);
    if (list) return list;
    const start = Date.parse(session.started_at || session.created_at || "2025-01-01T00:00:00Z");
    let raw;
    if (session.id === VIEWER.demo) raw = demoMessages(session.id, start);
    else if (session.id === VIEWER.sub) raw = subMessages(session.id, start);
    else {
      raw = [];
      for (let i = 0; i < session.message_count; i++) raw.push(genericMessage(session.id, i, start));
    }
    list = withIds(raw, this.nextBase);
    this.nextBase += Math.max(list.length, session.message_count) + 100_000;
    this.bySession.set(session.id, list);
    return list;
  }

  /** Appends n generic messages; answers the new count. */
  append(session, n) {
    const list = this.messages(session);
    const start = Date.parse(session.started_at || session.created_at);
    const lastId = list.length ? list[list.length - 1].id : this.nextBase++;
    for (let k = 0; k < n; k++) {
      const ordinal = list.length;
      const msg = genericMessage(session.id, ordinal, start);
      list.push({ id: lastId + k + 1, content_length: msg.content.length, ...msg });
    }
    return list.length;
  }
}

const INTERVALS = [60, 300, 600, 900, 1800, 3600, 7200, 14_400, 21_600, 43_200, 86_400, 604_800];

/** Counts of non-system messages per time bucket, at most 50 buckets. */
export function activity(list) {
  const timed = list.filter((m) => !m.is_system && m.timestamp);
  if (timed.length === 0) return { buckets: [], interval_seconds: 0, total_messages: list.length };
  const times = timed.map((m) => Date.parse(m.timestamp));
  const lo = Math.min(...times);
  const hi = Math.max(...times);
  const interval = INTERVALS.find((s) => Math.floor(hi / 1000 / s) - Math.floor(lo / 1000 / s) + 1 <= 50) ?? INTERVALS[INTERVALS.length - 1];
  const first = Math.floor(lo / 1000 / interval) * interval;
  const n = Math.floor(hi / 1000 / interval) - Math.floor(lo / 1000 / interval) + 1;
  const buckets = [];
  for (let i = 0; i < n; i++) {
    const s = (first + i * interval) * 1000;
    buckets.push({ start_time: iso(s), end_time: iso(s + interval * 1000), user_count: 0, assistant_count: 0, first_ordinal: -1 });
  }
  timed.forEach((m, k) => {
    const b = buckets[Math.floor((times[k] / 1000 - first) / interval)];
    if (m.role === "user") b.user_count++;
    else b.assistant_count++;
    if (b.first_ordinal === -1 || m.ordinal < b.first_ordinal) b.first_ordinal = m.ordinal;
  });
  for (const b of buckets) if (b.first_ordinal === -1) b.first_ordinal = 0;
  return { buckets, interval_seconds: interval, total_messages: list.length };
}
