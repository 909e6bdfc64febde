// Display formats shared by every view: times, shortened labels and counts,
// and the agents' colours and labels.

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

function parseTime(value: string | null | undefined): number | null {
  if (!value) return null;
  const t = Date.parse(value);
  return Number.isNaN(t) ? null : t;
}

/** "just now", "5m ago", "3h ago", "2d ago", else the short locale date; "—" without a time. */
export function relativeTime(value: string | null | undefined, now: number = Date.now(), locale?: string): string {
  const t = parseTime(value);
  if (t === null) return "—";
  const diff = now - t;
  if (diff < MINUTE) return "just now";
  if (diff < HOUR) return `${Math.floor(diff / MINUTE)}m ago`;
  if (diff < DAY) return `${Math.floor(diff / HOUR)}h ago`;
  if (diff < 7 * DAY) return `${Math.floor(diff / DAY)}d ago`;
  return new Date(t).toLocaleDateString(locale, { month: "short", day: "numeric" });
}

const absoluteFormats = new Map<string, Intl.DateTimeFormat>();

/** Short month, day, two-digit hour and minute in the browser's locale. */
export function absoluteTime(value: string | null | undefined, locale?: string): string {
  const t = parseTime(value);
  if (t === null) return "—";
  // Building a formatter is far dearer than using one; a long transcript
  // formats thousands of times.
  const key = locale ?? "";
  let f = absoluteFormats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
    absoluteFormats.set(key, f);
  }
  return f.format(new Date(t));
}

/** Cuts a label to n characters: n − 1 of them and "…". Counts code points, not UTF-16 units. */
export function truncate(text: string, n: number): string {
  const chars = Array.from(text);
  if (chars.length <= n) return text;
  return chars.slice(0, Math.max(0, n - 1)).join("") + "…";
}

/** 999, 1k, 1.9k (cut, not rounded), 12k, 2.5M. */
export function formatCount(n: number): string {
  const sign = n < 0 ? "-" : "";
  const v = Math.abs(Math.trunc(n));
  if (v < 1000) return sign + String(v);
  // Whole tenths by integer division, so 1999 is 1.9k and not 2.0k.
  const [tenths, unit] = v < 1_000_000 ? [Math.floor(v / 100), "k"] : [Math.floor(v / 100_000), "M"];
  const whole = Math.floor(tenths / 10);
  const frac = tenths % 10;
  return sign + (frac === 0 ? `${whole}${unit}` : `${whole}.${frac}${unit}`);
}

/** A number in the browser's locale format. */
export function formatNumber(n: number, locale?: string): string {
  return n.toLocaleString(locale);
}

interface AgentDisplay {
  color: string;
  label: string;
}

const AGENTS: Record<string, AgentDisplay> = {
  claude: { color: "--accent-blue", label: "Claude" },
  codex: { color: "--accent-green", label: "Codex" },
  copilot: { color: "--accent-amber", label: "Copilot" },
  gemini: { color: "--accent-rose", label: "Gemini" },
  opencode: { color: "--accent-purple", label: "Opencode" },
  cursor: { color: "--accent-black", label: "Cursor" },
  amp: { color: "--accent-coral", label: "Amp" },
  zencoder: { color: "--accent-red", label: "Zencoder" },
  "vscode-copilot": { color: "--accent-teal", label: "VS Code Copilot" },
  pi: { color: "--accent-indigo", label: "Pi" },
  openclaw: { color: "--accent-orange", label: "OpenClaw" },
  iflow: { color: "--accent-sky", label: "iFlow" },
  kimi: { color: "--accent-pink", label: "Kimi" },
};

/** The CSS variable that colours an agent; the blue accent for unknown agents. */
export function agentColorVar(agent: string): string {
  return Object.hasOwn(AGENTS, agent) ? AGENTS[agent].color : "--accent-blue";
}

export function agentColor(agent: string): string {
  return `var(${agentColorVar(agent)})`;
}

/** The agent's label; an unknown key with its first letter upper-cased. */
export function agentLabel(agent: string): string {
  if (Object.hasOwn(AGENTS, agent)) return AGENTS[agent].label;
  return agent.charAt(0).toUpperCase() + agent.slice(1);
}
