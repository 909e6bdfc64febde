// The analytics answers the dashboard reads, as the server writes them.

export interface AnalyticsSummary {
  total_sessions: number;
  total_messages: number;
  active_projects: number;
  active_days: number;
  avg_messages: number;
  median_messages: number;
  p90_messages: number;
  concentration: number;
  most_active_project: string;
  agents: Record<string, { sessions: number; messages: number }>;
}

export interface ActivityEntry {
  date: string;
  sessions: number;
  messages: number;
  user_messages: number;
  assistant_messages: number;
  tool_calls: number;
  thinking_messages: number;
}
export interface ActivityResponse {
  granularity?: string;
  series: ActivityEntry[] | null;
}

export interface HeatmapEntry {
  date: string;
  value: number;
  level: number;
}
export interface HeatmapResponse {
  metric?: string;
  entries: HeatmapEntry[] | null;
  entries_from: string;
}

export interface ProjectAnalytics {
  name: string;
  sessions: number;
  messages: number;
  avg_messages: number;
  median_messages: number;
  agents: Record<string, number>;
}
export interface ProjectsResponse {
  projects: ProjectAnalytics[] | null;
}

export interface HourCell {
  day_of_week: number;
  hour: number;
  messages: number;
}
export interface HourOfWeekResponse {
  cells: HourCell[] | null;
}

export interface Bucket {
  label: string;
  count: number;
}
export interface SessionShapeResponse {
  count: number;
  length_distribution: Bucket[] | null;
  duration_distribution: Bucket[] | null;
  autonomy_distribution: Bucket[] | null;
}

export interface Percentiles {
  p50: number;
  p90: number;
}
export interface VelocityOverview {
  turn_cycle_sec: Percentiles;
  first_response_sec: Percentiles;
  msgs_per_active_min: number;
  chars_per_active_min: number;
  tool_calls_per_active_min: number;
}
export interface VelocityBreakdown {
  label: string;
  sessions: number;
  overview: VelocityOverview;
}
export interface VelocityResponse {
  overall: VelocityOverview;
  by_agent: VelocityBreakdown[] | null;
  by_complexity: VelocityBreakdown[] | null;
}

export interface CategoryCount {
  category: string;
  count: number;
  pct: number;
}
export interface ToolsResponse {
  total_calls: number;
  by_category: CategoryCount[] | null;
  by_agent: { agent: string; total: number; categories: CategoryCount[] | null }[] | null;
  trend: { date: string; by_category: Record<string, number> }[] | null;
}

export interface TopSession {
  id: string;
  first_message: string | null;
  project: string;
  message_count: number;
  duration_min: number;
}
export interface TopSessionsResponse {
  sessions: TopSession[] | null;
}

export interface Panels {
  summary: AnalyticsSummary;
  activity: ActivityResponse;
  heatmap: HeatmapResponse;
  projects: ProjectsResponse;
  hourOfWeek: HourOfWeekResponse;
  sessionShape: SessionShapeResponse;
  velocity: VelocityResponse;
  tools: ToolsResponse;
  topSessions: TopSessionsResponse;
}
export type PanelName = keyof Panels;
export const PANELS: PanelName[] = [
  "summary", "activity", "heatmap", "projects", "hourOfWeek", "sessionShape", "velocity", "tools", "topSessions",
];
