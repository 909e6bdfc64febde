// Pure layout and formatting for the dashboard's charts: every number the SVG
// components draw comes from here, so the geometry can be tested without a DOM.
import type {
  ActivityEntry, AnalyticsSummary, HeatmapEntry, HourCell, ProjectAnalytics, ToolsResponse, VelocityResponse,
} from "./types";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
export const HOUR_DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

// Dates ------------------------------------------------------------------------

function parts(date: string): [number, number, number] {
  const [y, m, d] = date.slice(0, 10).split("-").map(Number);
  return [y, m, d];
}

/** Day of week of a YYYY-MM-DD date, Sunday 0. */
export function sundayDow(date: string): number {
  const [y, m, d] = parts(date);
  return new Date(Date.UTC(y, m - 1, d)).getUTCDay();
}

export function addDays(date: string, n: number): string {
  const [y, m, d] = parts(date);
  return new Date(Date.UTC(y, m - 1, d + n)).toISOString().slice(0, 10);
}

export function lastDayOfMonth(date: string): string {
  const [y, m] = parts(date);
  return new Date(Date.UTC(y, m, 0)).toISOString().slice(0, 10);
}

/** The local calendar date of an instant. */
export function localDate(now: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

/** "Mar 2, 2025". */
export function longDate(date: string): string {
  const [y, m, d] = parts(date);
  return `${MONTHS[m - 1]} ${d}, ${y}`;
}

/** "Mar 2". */
export function shortDate(date: string): string {
  const [, m, d] = parts(date);
  return `${MONTHS[m - 1]} ${d}`;
}

/** The readable end of an IANA zone name: "America/New_York" gives "New York". */
export function timezoneLabel(tz: string): string {
  return tz.slice(tz.lastIndexOf("/") + 1).replace(/_/g, " ");
}

export type Preset = "7d" | "30d" | "90d" | "1y" | "All";
export const PRESETS: Preset[] = ["7d", "30d", "90d", "1y", "All"];
const PRESET_DAYS: Record<Exclude<Preset, "All">, number> = { "7d": 7, "30d": 30, "90d": 90, "1y": 365 };

/** The range of a preset; "All" starts at the archive's first session when known. */
export function presetRange(preset: Preset, today: string, earliest: string | null): { from: string; to: string } {
  if (preset === "All") {
    const from = earliest && earliest.length >= 10 ? earliest.slice(0, 10) : addDays(today, -365);
    return { from, to: today };
  }
  return { from: addDays(today, -PRESET_DAYS[preset]), to: today };
}

// Heatmap ----------------------------------------------------------------------

export const HEAT_CELL = 16;
export const HEAT_PITCH = 18;
export const HEAT_LEFT = 36;
export const HEAT_TOP = 16;
export const HEAT_HEIGHT = 146;

export interface HeatCell extends HeatmapEntry {
  x: number;
  y: number;
}
export interface HeatLayout {
  cells: HeatCell[];
  months: { x: number; label: string }[];
  width: number;
}

/** Week columns, Sunday at the top; a month is labelled on the first column it starts in (Sunday to Wednesday). */
export function heatmapLayout(entries: HeatmapEntry[]): HeatLayout {
  const cells: HeatCell[] = [];
  const months: { x: number; label: string }[] = [];
  let col = 0;
  let lastMonth = -1;
  entries.forEach((e, i) => {
    const dow = sundayDow(e.date);
    if (i > 0 && dow === 0) col++;
    const x = HEAT_LEFT + col * HEAT_PITCH;
    cells.push({ ...e, x, y: HEAT_TOP + dow * HEAT_PITCH });
    const month = parts(e.date)[1];
    if (month !== lastMonth && dow <= 3) {
      months.push({ x, label: MONTHS[month - 1] });
      lastMonth = month;
    }
  });
  const columns = entries.length === 0 ? 0 : col + 1;
  return { cells, months, width: columns * HEAT_PITCH + 40 };
}

export const LIGHT_LEVELS = ["var(--bg-inset)", "#9be9a8", "#40c463", "#30a14e", "#216e39"];
export const DARK_LEVELS = ["var(--bg-inset)", "#0e4429", "#006d32", "#26a641", "#39d353"];

export function levelColor(level: number, dark: boolean): string {
  const scale = dark ? DARK_LEVELS : LIGHT_LEVELS;
  return scale[Math.max(0, Math.min(4, level))];
}

// Timeline ---------------------------------------------------------------------

export const TIMELINE_HEIGHT = 164;
export const TIMELINE_BASE = 140;
export const TIMELINE_MAX_BAR = 120;

export interface Bar {
  entry: ActivityEntry;
  value: number;
  x: number;
  y: number;
  width: number;
  height: number;
  label: string | null;
}

export function timelineBars(series: ActivityEntry[], metric: "messages" | "sessions", chartWidth: number): Bar[] {
  const n = series.length;
  if (n === 0) return [];
  const width = Math.max(6, Math.floor((chartWidth - 2 * n) / n));
  const max = Math.max(1, ...series.map((e) => e[metric]));
  const every = Math.max(1, Math.floor(n / 8));
  return series.map((entry, i) => {
    const value = entry[metric];
    const height = Math.max(1, (value / max) * TIMELINE_MAX_BAR);
    return {
      entry,
      value,
      x: i * (width + 2),
      y: TIMELINE_BASE - height,
      width,
      height,
      label: i % every === 0 ? shortDate(entry.date) : null,
    };
  });
}

export function timelineTitle(e: ActivityEntry, metric: "messages" | "sessions"): string {
  const base = `${longDate(e.date)}: ${e[metric]} ${metric}`;
  return metric === "messages" ? `${base}, user: ${e.user_messages} / assistant: ${e.assistant_messages}` : base;
}

/** The range a week or month bar stands for. */
export function barRange(date: string, granularity: "week" | "month"): { from: string; to: string } {
  return { from: date, to: granularity === "week" ? addDays(date, 6) : lastDayOfMonth(date) };
}

// Hour of week -----------------------------------------------------------------

/** Level 0 to 4 of a cell by its share of the busiest cell. */
export function hourLevel(messages: number, max: number): number {
  if (messages <= 0 || max <= 0) return 0;
  const share = messages / max;
  if (share <= 0.25) return 1;
  if (share <= 0.5) return 2;
  if (share <= 0.75) return 3;
  return 4;
}

/** A 7 × 24 grid of messages, Monday first, with each cell's level. */
export function hourGrid(cells: HourCell[]): { messages: number; level: number }[][] {
  const grid = Array.from({ length: 7 }, () => Array.from({ length: 24 }, () => 0));
  for (const c of cells) {
    if (c.day_of_week >= 0 && c.day_of_week < 7 && c.hour >= 0 && c.hour < 24) grid[c.day_of_week][c.hour] += c.messages;
  }
  const max = Math.max(0, ...grid.flat());
  return grid.map((row) => row.map((m) => ({ messages: m, level: hourLevel(m, max) })));
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** The chip text of an hour-of-week selection. */
export function hourSelectionLabel(dow: number | null, hour: number | null): string {
  if (dow !== null && hour !== null) return `${HOUR_DAYS[dow]} ${pad2(hour)}:00`;
  if (hour !== null) return `${pad2(hour)}:00`;
  return dow !== null ? HOUR_DAYS[dow] : "";
}

export function hourCellTitle(dow: number, hour: number, messages: number): string {
  return `${HOUR_DAYS[dow]} ${pad2(hour)}:00 - ${messages} messages`;
}

// Projects ---------------------------------------------------------------------

export interface ProjectRow {
  name: string;
  label: string;
  sessions: number;
  messages: number;
  share: number;
  title: string;
  clickable: boolean;
}

export const PROJECT_ROWS = 15;

function agentBreakdown(agents: Record<string, number>): string {
  return Object.entries(agents)
    .sort((a, b) => b[1] - a[1])
    .map(([a, n]) => `${a}: ${n}`)
    .join(", ");
}

/** Largest first; past fifteen the rest become one "Other (n)" row. */
export function projectRows(projects: ProjectAnalytics[]): ProjectRow[] {
  const sorted = [...projects].sort((a, b) => b.messages - a.messages);
  const shown = sorted.slice(0, PROJECT_ROWS);
  const rest = sorted.slice(PROJECT_ROWS);
  const rows: ProjectRow[] = shown.map((p) => {
    const agents = agentBreakdown(p.agents ?? {});
    return {
      name: p.name,
      label: p.name.length > 24 ? p.name.slice(0, 24) : p.name,
      sessions: p.sessions,
      messages: p.messages,
      share: 0,
      title: `${p.messages} messages | ${p.sessions} sessions` + (agents ? ` | ${agents}` : ""),
      clickable: true,
    };
  });
  if (rest.length > 0) {
    const sessions = rest.reduce((s, p) => s + p.sessions, 0);
    const messages = rest.reduce((s, p) => s + p.messages, 0);
    rows.push({
      name: "",
      label: `Other (${rest.length})`,
      sessions,
      messages,
      share: 0,
      title: `${messages} messages | ${sessions} sessions`,
      clickable: false,
    });
  }
  const max = Math.max(1, ...rows.map((r) => r.messages));
  for (const r of rows) r.share = r.messages / max;
  return rows;
}

// Session shape ----------------------------------------------------------------

/** The session-list bounds of a length bucket: "5-10" and "50+". */
export function lengthBucketRange(label: string): { min: number; max: number } | null {
  let m = /^(\d+)-(\d+)$/.exec(label);
  if (m) return { min: Number(m[1]), max: Number(m[2]) };
  m = /^(\d+)\+$/.exec(label);
  return m ? { min: Number(m[1]), max: 0 } : null;
}

// Formatting -------------------------------------------------------------------

export function formatSeconds(sec: number): string {
  if (!(sec > 0)) return "-";
  if (sec < 1) return `${Math.round(sec * 1000)}ms`;
  if (sec < 60) return `${sec.toFixed(1)}s`;
  let m = Math.floor(sec / 60);
  let s = Math.round(sec - m * 60);
  if (s === 60) {
    m++;
    s = 0;
  }
  return s === 0 ? `${m}m` : `${m}m ${s}s`;
}

export function formatRate(v: number): string {
  return v > 0 ? v.toFixed(1) : "-";
}

/** A top session's duration: "45m", "2h 5m" or "3h". */
export function formatMinutes(min: number): string {
  const total = Math.round(min);
  if (total < 60) return `${total}m`;
  const h = Math.floor(total / 60);
  const m = total % 60;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

export function topSessionLabel(firstMessage: string | null, id: string): string {
  if (firstMessage) return firstMessage.length > 50 ? firstMessage.slice(0, 50) : firstMessage;
  return id.slice(0, 12);
}

export function percent(fraction: number): string {
  return `${(fraction * 100).toFixed(1)}%`;
}

// Tools ------------------------------------------------------------------------

const TOOL_COLORS: Record<string, string> = {
  Read: "#3b82f6",
  Edit: "#f59e0b",
  Write: "#10b981",
  Bash: "#ef4444",
  Grep: "#8b5cf6",
  Glob: "#06b6d4",
  Task: "#ec4899",
};

export function toolColor(category: string): string {
  return Object.hasOwn(TOOL_COLORS, category) ? TOOL_COLORS[category] : "#6b7280";
}

export interface TrendColumn {
  date: string;
  label: string;
  total: number;
  heightPct: number;
  title: string;
}

export function trendColumns(trend: NonNullable<ToolsResponse["trend"]>): TrendColumn[] {
  const totals = trend.map((t) => Object.values(t.by_category ?? {}).reduce((s, n) => s + n, 0));
  const max = Math.max(1, ...totals);
  return trend.map((t, i) => {
    const top = Object.entries(t.by_category ?? {})
      .sort((a, b) => b[1] - a[1])
      .slice(0, 4)
      .map(([c, n]) => `${c}: ${n}`)
      .join(", ");
    return {
      date: t.date,
      label: t.date.length >= 10 ? t.date.slice(5) : t.date,
      total: totals[i],
      heightPct: Math.max(2, (totals[i] / max) * 100),
      title: `${t.date} | ${totals[i]} total` + (top ? ` | ${top}` : ""),
    };
  });
}

// Agent comparison -------------------------------------------------------------

export interface AgentRow {
  agent: string;
  sessions: number;
  messages: number;
  cycleP50: number;
  msgsPerMin: number;
  toolsPerMin: number;
  toolCalls: number;
  topCategories: string;
}

/** One row per agent named by any of the three answers, by name; what an answer lacks counts 0. */
export function agentComparison(
  summary: AnalyticsSummary | null,
  velocity: VelocityResponse | null,
  tools: ToolsResponse | null,
): AgentRow[] {
  const names = new Set<string>();
  for (const a of Object.keys(summary?.agents ?? {})) names.add(a);
  for (const b of velocity?.by_agent ?? []) names.add(b.label);
  for (const t of tools?.by_agent ?? []) names.add(t.agent);
  return [...names].sort().map((agent) => {
    const s = summary?.agents?.[agent];
    const v = (velocity?.by_agent ?? []).find((b) => b.label === agent)?.overview;
    const t = (tools?.by_agent ?? []).find((b) => b.agent === agent);
    const cats = (t?.categories ?? []).slice(0, 3).map((c) => c.category);
    return {
      agent,
      sessions: s?.sessions ?? 0,
      messages: s?.messages ?? 0,
      cycleP50: v?.turn_cycle_sec?.p50 ?? 0,
      msgsPerMin: v?.msgs_per_active_min ?? 0,
      toolsPerMin: v?.tool_calls_per_active_min ?? 0,
      toolCalls: t?.total ?? 0,
      topCategories: cats.length ? cats.join(", ") : "-",
    };
  });
}
