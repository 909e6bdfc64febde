// The dashboard's CSV export: up to five sections, each only when its panel
// has data, with every cell made safe to open in a spreadsheet.
import { percent } from "./charts";
import type { ActivityResponse, AnalyticsSummary, ProjectsResponse, ToolsResponse, VelocityResponse } from "./types";
import { saveBlob } from "../download";

/**
 * A cell a spreadsheet reads as text: a leading formula character is defused
 * with an apostrophe, then commas, quotes and line breaks are quoted.
 */
export function csvCell(value: string | number): string {
  let s = String(value);
  if (/^[=+\-@\t\r\n]/.test(s)) s = "'" + s;
  if (/[,"\r\n]/.test(s)) s = '"' + s.replace(/"/g, '""') + '"';
  return s;
}

export interface CsvSource {
  summary: AnalyticsSummary | null;
  activity: ActivityResponse | null;
  projects: ProjectsResponse | null;
  tools: ToolsResponse | null;
  velocity: VelocityResponse | null;
}

type Row = (string | number)[];

export function buildCsv(d: CsvSource): string {
  const sections: Row[][] = [];
  const s = d.summary;
  if (s) {
    sections.push([
      ["Summary"],
      ["Metric", "Value"],
      ["Sessions", s.total_sessions],
      ["Messages", s.total_messages],
      ["Active Projects", s.active_projects],
      ["Active Days", s.active_days],
      ["Avg Messages/Session", s.avg_messages],
      ["Median Messages/Session", s.median_messages],
      ["P90 Messages/Session", s.p90_messages],
      ["Most Active Project", s.most_active_project],
      ["Concentration", percent(s.concentration)],
    ]);
  }
  const series = d.activity?.series ?? [];
  if (series.length > 0) {
    sections.push([
      ["Activity"],
      ["Date", "Sessions", "Messages", "User Messages", "Assistant Messages", "Tool Calls", "Thinking Messages"],
      ...series.map((e) => [
        e.date, e.sessions, e.messages, e.user_messages, e.assistant_messages, e.tool_calls, e.thinking_messages,
      ]),
    ]);
  }
  const projects = d.projects?.projects ?? [];
  if (projects.length > 0) {
    sections.push([
      ["Projects"],
      ["Name", "Sessions", "Messages", "Avg Messages", "Median Messages"],
      ...projects.map((p) => [p.name, p.sessions, p.messages, p.avg_messages, p.median_messages]),
    ]);
  }
  const cats = d.tools?.by_category ?? [];
  if (cats.length > 0) {
    sections.push([
      ["Tool Usage"],
      ["Category", "Count", "Percentage"],
      ...cats.map((c) => [c.category, c.count, `${c.pct}%`]),
    ]);
  }
  const v = d.velocity?.overall;
  if (v) {
    sections.push([
      ["Velocity"],
      ["Metric", "P50", "P90"],
      ["Turn Cycle (sec)", v.turn_cycle_sec.p50, v.turn_cycle_sec.p90],
      ["First Response (sec)", v.first_response_sec.p50, v.first_response_sec.p90],
      ["Msgs / Active Min", v.msgs_per_active_min, ""],
      ["Chars / Active Min", v.chars_per_active_min, ""],
      ["Tools / Active Min", v.tool_calls_per_active_min, ""],
    ]);
  }
  return sections.map((rows) => rows.map((r) => r.map(csvCell).join(",")).join("\n")).join("\n\n");
}

export function csvFileName(from: string, to: string): string {
  return `analytics-${from}-to-${to}.csv`;
}

/** Starts the download. */
export function downloadCsv(text: string, name: string): void {
  saveBlob(new Blob([text], { type: "text/csv" }), name);
}
