// Names the settings page shows for the server's keys.

const AGENT_LABELS: Record<string, string> = {
  claude: "Claude Code",
  codex: "Codex",
  copilot: "Copilot",
  gemini: "Gemini",
  opencode: "OpenCode",
  cursor: "Cursor",
  amp: "Amp",
  iflow: "iFlow",
  "vscode-copilot": "VSCode Copilot",
  pi: "Pi",
  openclaw: "OpenClaw",
  kimi: "Kimi",
};

/** The agent's display name; an unknown key is shown as it comes. */
export function agentLabel(key: string): string {
  return Object.hasOwn(AGENT_LABELS, key) ? AGENT_LABELS[key] : key;
}

/** A build date as a long date in UTC ("15 January 2025"), or the raw text when it is no date. */
export function longUtcDate(raw: string): string {
  const t = Date.parse(raw);
  if (Number.isNaN(t)) return raw;
  return new Date(t).toLocaleDateString("en-GB", { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
}
