// Deterministic archive for the mock server: sessions of several agents,
// projects and machines, with continuation chains, subagents, forks,
// teammates, one-shot sessions and a few known phrases to search for.

const AGENTS = ["claude", "codex", "gemini", "copilot", "opencode", "cursor"];
const PROJECTS = [
  "quorlant", "billing-service", "mobile-app", "infra", "docs-site", "data-pipeline",
  "auth-gateway", "design-system", "ml-experiments", "cli-tools", "unknown", "website",
];
const MACHINES = ["local", "local", "local", "buildbox-ci-runner-07"];
const TOPICS = [
  "Fix the flaky integration test in the payment flow",
  "Refactor the session parser to stream lines",
  "Add dark mode to the settings page",
  "Why does the build fail on arm64?",
  "Write a migration for the new index",
  "Explain how the cursor signing works",
  "Speed up the full-text search query",
  "Review the pull request for the watcher",
  "Rename the config keys and keep the old ones working",
  "Draft release notes for version 0.4",
];

// Phrases the browser tests search for.
export const KNOWN_PHRASE = "purple elephant migration";
export const HTML_TEXT = "<b>not bold</b> & <script>alert(1)</script>";

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

export function makeArchive(count = 1200, now = Date.now()) {
  const rand = rng(42);
  const pick = (arr) => arr[Math.floor(rand() * arr.length)];
  const sessions = [];
  const iso = (t) => new Date(t).toISOString();
  let t = now - 3 * 60_000;
  for (let i = 0; i < count; i++) {
    t -= Math.floor(rand() * 3 * 3600_000);
    const agent = i % 17 === 3 ? "claude" : pick(AGENTS);
    const project = pick(PROJECTS);
    const start = t - Math.floor(rand() * 2 * 3600_000);
    const userMsgs = i % 9 === 0 ? 1 : 2 + Math.floor(rand() * 20);
    const id = agent === "claude" ? `sess-${String(i).padStart(5, "0")}` : `${agent}:sess-${String(i).padStart(5, "0")}`;
    let first = `${pick(TOPICS)} (#${i})`;
    if (i === 7) first = `Plan the ${KNOWN_PHRASE} for the archive`;
    if (i === 11) first = `Escape check ${HTML_TEXT}`;
    const s = {
      id,
      project,
      machine: pick(MACHINES),
      agent,
      first_message: first,
      started_at: iso(start),
      ended_at: iso(t),
      message_count: userMsgs * 3 + Math.floor(rand() * 10),
      user_message_count: userMsgs,
      total_output_tokens: Math.floor(rand() * 90_000),
      peak_context_tokens: Math.floor(rand() * 150_000),
      has_total_output_tokens: true,
      has_peak_context_tokens: true,
      is_automated: false,
      created_at: iso(start),
    };
    if (i === 2) s.display_name = "Renamed: release checklist";
    sessions.push(s);
    // Every 10th session gets a continuation, every 15th two subagents,
    // every 40th a fork and every 50th a teammate.
    if (i % 10 === 5) {
      sessions.push({
        ...s,
        id: `${id}-cont`,
        parent_session_id: id,
        relationship_type: "continuation",
        first_message: `Continue: ${first}`,
        started_at: iso(t + 60_000),
        ended_at: iso(t + 120_000),
      });
    }
    if (i % 15 === 4) {
      for (const n of [1, 2]) {
        sessions.push({
          ...s,
          id: `agent-${id.replace(/[^a-z0-9-]/g, "")}-${n}`,
          parent_session_id: id,
          relationship_type: "subagent",
          first_message: `Subagent ${n}: search the code base for ${project}`,
          started_at: iso(start + n * 30_000),
          ended_at: iso(start + n * 90_000),
          user_message_count: 1,
          message_count: 6,
        });
      }
    }
    if (i % 40 === 8) {
      sessions.push({
        ...s,
        id: `${id}-fork`,
        parent_session_id: id,
        relationship_type: "fork",
        first_message: `Fork of ${first}`,
        started_at: iso(start + 10 * 60_000),
        ended_at: iso(start + 20 * 60_000),
      });
    }
    if (i % 50 === 12) {
      sessions.push({
        ...s,
        id: `${id}-mate`,
        first_message: `<teammate-message from="lead">Task #${i}: Review the ${project} test plan 2. Report back</teammate-message>`,
        started_at: iso(start + 5 * 60_000),
        ended_at: iso(start + 30 * 60_000),
      });
    }
  }
  return sessions;
}
