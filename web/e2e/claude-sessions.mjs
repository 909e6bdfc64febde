// Claude Code transcripts for the viewer's browser tests against a real
// server: the demo session and its subagent, a long session and a session
// that grows while a test watches it. They carry the same ids and the same
// story as the mock's fixed sessions, but are written as JSON Lines the way
// the agent writes them, so the whole road from file to page is under test.
//
//   node e2e/claude-sessions.mjs <claude projects dir>   writes them
//   appendLiveTurn(<claude projects dir>)                 grows the live one
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { DEMO_PHRASE, FIND_WORD, LONG_COUNT, VIEWER } from "./transcripts.mjs";

const CWD = "/home/dev/billing-service";
const PROJECT_DIR = "-home-dev-billing-service";
const MODEL = "claude-sonnet-4";
// Every session ends a day and a half before it is written.
const END = Date.now() - 36 * 3600_000;

/** Builds one transcript line by line: a chain of uuid-linked entries. */
class Transcript {
  constructor(sessionId, prefix, startMs, { agentId } = {}) {
    this.sessionId = sessionId;
    this.prefix = prefix;
    this.ms = startMs;
    this.agentId = agentId;
    this.tip = null;
    this.serial = 0;
    this.lines = [];
  }

  nextUuid() {
    this.serial += 1;
    return `${this.prefix}-0000-4000-8000-${this.serial.toString(16).padStart(12, "0")}`;
  }

  entry(type, body, extra = {}) {
    const uuid = this.nextUuid();
    this.ms += 15_000;
    const e = {
      parentUuid: this.tip,
      isSidechain: !!this.agentId,
      userType: "external",
      cwd: CWD,
      sessionId: this.sessionId,
      version: "2.0.14",
      gitBranch: "main",
      ...(this.agentId ? { agentId: this.agentId } : {}),
      type,
      message: body,
      uuid,
      timestamp: new Date(this.ms).toISOString(),
      ...extra,
    };
    this.lines.push(JSON.stringify(e));
    this.tip = uuid;
    return uuid;
  }

  user(content) {
    return this.entry("user", { role: "user", content });
  }

  assistant(blocks, { context = 20_000, output = 100 } = {}) {
    const usage = { input_tokens: 10, cache_creation_input_tokens: 0, cache_read_input_tokens: context - 10, output_tokens: output };
    const id = `msg_${this.sessionId}_${this.serial}`;
    return this.entry("assistant", { id, type: "message", role: "assistant", model: MODEL, content: blocks, usage });
  }

  text(text, tokens) {
    return this.assistant([{ type: "text", text }], tokens);
  }

  thinking(thought, text, tokens) {
    return this.assistant([{ type: "thinking", thinking: thought, signature: "sig" }, { type: "text", text }], tokens);
  }

  /** A tool call and the user entry with its result. */
  tool(name, input, result, tokens) {
    const id = `toolu_${this.sessionId}_${this.serial}`;
    this.assistant([{ type: "tool_use", id, name, input }], tokens);
    this.user([{ tool_use_id: id, type: "tool_result", content: result }]);
    return id;
  }

  /** The progress line that ties a Task call to its subagent's transcript. */
  agentProgress(toolUseId, agentId) {
    this.ms += 1_000;
    this.serial += 1;
    this.lines.push(JSON.stringify({
      parentUuid: this.tip, isSidechain: false, userType: "external", cwd: CWD, sessionId: this.sessionId,
      version: "2.0.14", type: "progress", data: { type: "agent_progress", agentId, prompt: "Searching" },
      toolUseID: `agent_msg_${this.serial}`, parentToolUseID: toolUseId,
      uuid: this.nextUuid(), timestamp: new Date(this.ms).toISOString(),
    }));
  }

  toJSONL() {
    return this.lines.join("\n") + "\n";
  }
}

const SUB_AGENT = VIEWER.sub.replace(/^agent-/, "");

function demo() {
  const t = new Transcript(VIEWER.demo, "de000000", END - 20 * 45_000);
  t.user("<command-name>/clear</command-name>");
  t.user(`Fix the ${DEMO_PHRASE} in \`billing/checkout.ts\`. See [the CI run](https://ci.example.com/run/42) and [this](javascript:alert(1)).\n\nIt fails about 1 in 10 runs.<script>alert(1)</script><img src=x onerror="alert(1)">`);
  t.thinking("A flaky test usually means shared state or timing. Let me look at the test and the checkout code before guessing.",
    "I'll look at the test file and the checkout code first.", { context: 40_000, output: 8_000 });
  t.tool("Read", { file_path: "billing/checkout.test.ts" }, "import { checkout } from './checkout';\n\ntest('charges once', async () => {\n  await checkout(cart);\n  expect(gateway.calls).toBe(1);\n});\n", { context: 60_000, output: 4_000 });
  t.tool("Grep", { pattern: "retryPayment", path: "billing", output_mode: "content" }, "billing/checkout.ts:41:  await retryPayment(order, { attempts: 3 });", { context: 70_000, output: 4_000 });
  t.tool("Bash", { command: "for i in $(seq 20); do\n  npx vitest run billing/checkout.test.ts || break\n\ndone", description: "Run the test 20 times" },
    "✓ billing/checkout.test.ts (1 test)\n...\n✗ charges once: expected 2 to be 1", { context: 90_000, output: 4_000 });
  t.thinking("The retry fires while the first charge is still pending, so the gateway sees two calls. The fix is to await the pending charge before retrying.",
    "The retry runs while the first charge is still in flight, so the gateway is **charged twice**. Here is the fix:\n\n```ts\nconst pending = await gateway.pendingCharge(order.id);\nif (!pending) await retryPayment(order, { attempts: 3 });\n```\n\n| run | before | after |\n|---|---|---|\n| 20× | 2 failures | 0 failures |",
    { context: 131_000, output: 12_000 });
  const task = `toolu_${VIEWER.demo}_task`;
  t.assistant([{ type: "tool_use", id: task, name: "Task", input: { description: "Check other callers of retryPayment", subagent_type: "Explore", prompt: "Find every caller of retryPayment and report whether it can run while a charge is pending." } }], { context: 100_000, output: 4_000 });
  t.agentProgress(task, SUB_AGENT);
  t.user([{ tool_use_id: task, type: "tool_result", content: [{ type: "text", text: "Two callers: checkout.ts (fixed) and refunds.ts (safe: it awaits the refund first)." }] }]);
  t.tool("TodoWrite", { todos: [{ content: "Reproduce the flaky test", status: "completed", activeForm: "x" }, { content: "Fix the double charge", status: "completed", activeForm: "y" }, { content: "Update the release notes", status: "in_progress", activeForm: "z" }] },
    "Todos have been modified successfully", { context: 110_000, output: 4_000 });
  t.user("Stop hook feedback: nothing to report");
  t.text("Done: the test passed **20 of 20** runs after the change. Use `git diff billing/` to review it.", { context: 120_000, output: 8_200 });
  t.user("Great, thanks!");

  const sub = new Transcript(VIEWER.demo, "5b000000", END - 14 * 45_000, { agentId: SUB_AGENT });
  sub.user("Find every caller of retryPayment and report whether it can run while a charge is pending.");
  sub.tool("Grep", { pattern: "retryPayment" }, "billing/checkout.ts:41\nbilling/refunds.ts:17");
  sub.text("Two callers: `checkout.ts` (the one being fixed) and `refunds.ts`, which awaits the refund first and is safe.");
  return { main: t, sub };
}

const FILES = ["src/parser/content.ts", "src/server/routes.ts", "web/src/App.svelte", "internal/db/store.go", "README.md"];

/** One turn of the long and live sessions; only turn 13 mentions FIND_WORD. */
function genericTurn(t, turn) {
  const file = FILES[turn % FILES.length];
  t.user(`Turn ${turn}: please look at \`${file}\` and fix the **failing check** in step ${turn}.${turn === 13 ? ` Remember the ${FIND_WORD} case.` : ""}`);
  t.thinking(`The user wants step ${turn} fixed. I should read ${file} first and then run the tests.`, `I'll start by reading \`${file}\` to see what step ${turn} does.`);
  t.tool("Read", { file_path: file }, `export function step${turn}() {\n  return ${turn};\n}\n`);
  t.tool("Bash", { command: `npm test -- --run step${turn}`, description: "Run the tests" }, `✓ step${turn} (3 tests) 12ms\n\nTest Files  1 passed (1)`);
  t.text(`Fixed step ${turn}. The change:\n\n\`\`\`ts\nexport function step${turn}() {\n  return ${turn + 1};\n}\n\`\`\`\n\n- the off-by-one is gone\n- tests pass`);
  t.user(`Thanks. Anything else in step ${turn}?`);
  t.text(`No, step ${turn} is done. Next I would look at **step ${turn + 1}**.`);
}

// A turn writes nine entries; the two that carry only tool results become
// part of the calls, so seven messages remain and the long session has at
// least LONG_COUNT of them.
const ENTRIES_PER_TURN = 9;
const MESSAGES_PER_TURN = 7;

function generic(id, prefix, turns) {
  const t = new Transcript(id, prefix, END - turns * ENTRIES_PER_TURN * 15_000);
  for (let turn = 0; turn < turns; turn++) genericTurn(t, turn);
  return t;
}

const sessionPath = (projectsDir, id) => join(projectsDir, PROJECT_DIR, `${id}.jsonl`);

/** Writes the fixed sessions under a Claude Code projects directory. */
export function writeViewerSessions(projectsDir) {
  const dir = join(projectsDir, PROJECT_DIR);
  mkdirSync(join(dir, VIEWER.demo, "subagents"), { recursive: true });
  const { main, sub } = demo();
  writeFileSync(sessionPath(projectsDir, VIEWER.demo), main.toJSONL());
  writeFileSync(join(dir, VIEWER.demo, "subagents", `${VIEWER.sub}.jsonl`), sub.toJSONL());
  writeFileSync(sessionPath(projectsDir, VIEWER.long), generic(VIEWER.long, "10000000", Math.ceil(LONG_COUNT / MESSAGES_PER_TURN)).toJSONL());
  writeFileSync(sessionPath(projectsDir, VIEWER.live), generic(VIEWER.live, "11000000", 2).toJSONL());
}

/**
 * Appends one turn to the live session, continuing the chain from its last
 * entry, as the agent does while a session runs.
 */
export function appendLiveTurn(projectsDir) {
  const path = sessionPath(projectsDir, VIEWER.live);
  const lines = readFileSync(path, "utf8").trimEnd().split("\n");
  const last = JSON.parse(lines[lines.length - 1]);
  const t = new Transcript(VIEWER.live, "11000000", Date.parse(last.timestamp));
  t.tip = last.uuid;
  t.serial = lines.length;
  const turn = Math.round(lines.length / ENTRIES_PER_TURN);
  t.user(`Thanks. Anything else in step ${turn}?`);
  t.text(`No, step ${turn} is done.`);
  appendFileSync(path, t.toJSONL());
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2];
  if (!dir) {
    console.error("usage: node e2e/claude-sessions.mjs <claude projects dir>");
    process.exit(2);
  }
  writeViewerSessions(dir);
  console.log(`e2e: viewer sessions written under ${join(dir, PROJECT_DIR)}`);
}
