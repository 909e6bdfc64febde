// The artifacts page's fixture: one project with a plan holding diagrams
// (one of them with hostile labels, one that is not a diagram at all) and
// Claude Code settings files. The mock serves it as records; against a
// real server the browser test writes it to disk and points a transcript's
// working directory at it.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

/** Labels a diagram may carry that must stay text: none of this may run. */
export const HOSTILE_LABEL = "<img src=x onerror=window.__pwned=1>";

export const PLAN_MD = [
  "# Rollout plan",
  "",
  "The billing service moves to the new queue in three steps.",
  "",
  "```mermaid",
  "flowchart TD",
  "  A[Drain old queue] --> B{Backlog empty?}",
  "  B -->|yes| C[Switch producers]",
  "  B -->|no| A",
  `  C --> D["${HOSTILE_LABEL}"]`,
  '  D -.-> E(("<script>window.__pwned=2</script>"))',
  '  click A "javascript:window.__pwned=3"',
  "```",
  "",
  "## Handshake",
  "",
  "```mermaid",
  "sequenceDiagram",
  "  participant P as Producer",
  "  participant Q as Queue",
  "  P->>Q: publish",
  "  Q-->>P: ack",
  "```",
  "",
  "```mermaid",
  "this block is prose, not a diagram",
  "```",
  "",
].join("\n");

/** Nodes and edges of the plan's flowchart. */
export const PLAN_FLOW = { nodes: 5, edges: 5 };

export const NOTES_MD = "# Notes\n\nNothing to draw here.\n";

export const PROJECT_SETTINGS = {
  permissions: { allow: ["Bash(npm test)"], deny: [] },
  model: "sonnet",
  cleanupPeriodDays: 30,
  includeCoAuthoredBy: false,
  statusLine: null,
};

export const LOCAL_SETTINGS = { permissions: { allow: ["Bash(make)"] } };

/** Writes the project (its files and .claude settings) under `dir`. */
export function writeArtifactProject(dir) {
  mkdirSync(join(dir, ".claude"), { recursive: true });
  writeFileSync(join(dir, "PLAN.md"), PLAN_MD);
  writeFileSync(join(dir, "NOTES.md"), NOTES_MD);
  writeFileSync(join(dir, "GONE.md"), "# soon removed\n");
  writeFileSync(join(dir, ".claude", "settings.json"), JSON.stringify(PROJECT_SETTINGS, null, 2));
  writeFileSync(join(dir, ".claude", "settings.local.json"), JSON.stringify(LOCAL_SETTINGS));
}

/** The mock's answers for a project at `dir` named `name`; GONE.md is listed but cannot be read. */
export function mockArtifacts(dir, name) {
  const files = { "GONE.md": null, "NOTES.md": NOTES_MD, "PLAN.md": PLAN_MD };
  return {
    projects: [
      {
        dir,
        name,
        files: Object.entries(files).map(([file, text]) => ({ name: file, path: `${dir}/${file}`, size: text === null ? 15 : Buffer.byteLength(text) })),
      },
    ],
    content: (path) => {
      const file = path.startsWith(dir + "/") ? path.slice(dir.length + 1) : "";
      return file in files ? files[file] : undefined;
    },
    configFiles: [
      { path: `${dir}/.claude/settings.json`, scope: "project", project: name, content: PROJECT_SETTINGS },
      { path: `${dir}/.claude/settings.local.json`, scope: "local", project: name, content: LOCAL_SETTINGS },
    ],
  };
}
