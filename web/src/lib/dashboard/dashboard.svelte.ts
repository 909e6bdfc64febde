// State of the analytics dashboard: the range and filters, the nine panels'
// last answers, and which panels each change refetches. Lives for the page so
// the filters survive leaving and re-entering the dashboard.
import { json, type QueryParams } from "../api/client";
import type { Params } from "../routing";
import type { SessionFilters } from "../filters";
import { errorText } from "../stores/activity.svelte";
import { addDays, barRange, localDate, presetRange, type Preset } from "./charts";
import { PANELS, type PanelName, type Panels } from "./types";

export type Granularity = "day" | "week" | "month";

export interface DashboardDeps {
  fetch: (path: string, params: QueryParams) => Promise<unknown>;
  now: () => Date;
  timezone: () => string;
}

const PATHS: Record<PanelName, string> = {
  summary: "/analytics/summary",
  activity: "/analytics/activity",
  heatmap: "/analytics/heatmap",
  projects: "/analytics/projects",
  hourOfWeek: "/analytics/hour-of-week",
  sessionShape: "/analytics/sessions",
  velocity: "/analytics/velocity",
  tools: "/analytics/tools",
  topSessions: "/analytics/top-sessions",
};

/** Panels that follow the selected date; the heatmap, timeline and grid show the whole range. */
const DATE_PANELS: PanelName[] = ["summary", "projects", "sessionShape", "velocity", "tools", "topSessions"];

const DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

function emptyRecord<T>(v: T): Record<PanelName, T> {
  return Object.fromEntries(PANELS.map((p) => [p, v])) as Record<PanelName, T>;
}

function smallInt(v: string | undefined, max: number): number | null {
  if (v === undefined || !/^\d{1,2}$/.test(v)) return null;
  const n = Number(v);
  return n <= max ? n : null;
}

export class DashboardStore {
  from = $state("");
  to = $state("");
  granularity = $state<Granularity>("day");
  metric = $state<"messages" | "sessions">("messages");
  selectedDate = $state<string | null>(null);
  project = $state("");
  agent = $state("");
  machine = $state("");
  minUserMessages = $state(0);
  includeOneShot = $state(false);
  recentlyActive = $state(false);
  selectedDow = $state<number | null>(null);
  selectedHour = $state<number | null>(null);
  topMetric = $state<"messages" | "duration">("messages");

  data = $state.raw<{ [K in PanelName]: Panels[K] | null }>(emptyRecord(null));
  loading = $state<Record<PanelName, boolean>>(emptyRecord(false));
  errors = $state<Record<PanelName, string | null>>(emptyRecord(null));

  private counters = emptyRecord(0);

  constructor(private deps: DashboardDeps) {
    ({ from: this.from, to: this.to } = this.defaultRange());
  }

  get timezone(): string {
    return this.deps.timezone();
  }

  get today(): string {
    return localDate(this.deps.now());
  }

  get hasFilters(): boolean {
    return (
      this.selectedDate !== null ||
      this.project !== "" ||
      this.agent !== "" ||
      this.machine !== "" ||
      this.minUserMessages > 0 ||
      this.includeOneShot ||
      this.recentlyActive ||
      this.selectedDow !== null ||
      this.selectedHour !== null
    );
  }

  // Parameters -------------------------------------------------------------------

  baseParams(opts: { omitProject?: boolean; omitTime?: boolean } = {}): QueryParams {
    const p: QueryParams = { from: this.from, to: this.to, timezone: this.timezone };
    if (!opts.omitProject) p.project = this.project;
    p.agent = this.agent;
    p.machine = this.machine;
    if (this.minUserMessages > 0) p.min_user_messages = this.minUserMessages;
    if (this.includeOneShot) p.include_one_shot = "true";
    if (this.recentlyActive) p.active_since = new Date(this.deps.now().getTime() - 24 * 3600 * 1000).toISOString();
    if (!opts.omitTime) {
      if (this.selectedDow !== null) p.dow = this.selectedDow;
      if (this.selectedHour !== null) p.hour = this.selectedHour;
    }
    return p;
  }

  filterParams(opts: { omitProject?: boolean } = {}): QueryParams {
    const p = this.baseParams(opts);
    if (this.selectedDate) {
      p.from = this.selectedDate;
      p.to = this.selectedDate;
    }
    return p;
  }

  paramsFor(panel: PanelName): QueryParams {
    switch (panel) {
      case "activity":
        return { ...this.baseParams(), granularity: this.granularity };
      case "heatmap":
        return { ...this.baseParams(), metric: this.metric };
      case "projects":
        return this.filterParams({ omitProject: true });
      case "hourOfWeek":
        return this.baseParams({ omitTime: true });
      case "topSessions":
        return { ...this.filterParams(), metric: this.topMetric };
      default:
        return this.filterParams();
    }
  }

  // Fetching ---------------------------------------------------------------------

  async fetchPanel(panel: PanelName): Promise<void> {
    const id = ++this.counters[panel];
    this.loading[panel] = true;
    this.errors[panel] = null;
    try {
      const answer = (await this.deps.fetch(PATHS[panel], this.paramsFor(panel))) as Panels[typeof panel];
      if (id !== this.counters[panel]) return;
      this.data = { ...this.data, [panel]: answer };
    } catch (e) {
      if (id !== this.counters[panel]) return;
      this.errors[panel] = errorText(e, e instanceof Error && e.message ? e.message : "Failed to load");
    } finally {
      if (id === this.counters[panel]) this.loading[panel] = false;
    }
  }

  fetchPanels(panels: PanelName[]): Promise<void> {
    return Promise.all(panels.map((p) => this.fetchPanel(p))).then(() => undefined);
  }

  fetchAll(): Promise<void> {
    return this.fetchPanels(PANELS);
  }

  // Changes ----------------------------------------------------------------------

  setRange(from: string, to: string): Promise<void> {
    if (!DATE_RE.test(from) || !DATE_RE.test(to)) return Promise.resolve();
    this.from = from;
    this.to = to;
    this.selectedDate = null;
    this.selectedDow = null;
    this.selectedHour = null;
    return this.fetchAll();
  }

  applyPreset(preset: Preset, earliest: string | null): Promise<void> {
    const r = presetRange(preset, this.today, earliest);
    return this.setRange(r.from, r.to);
  }

  isPreset(preset: Preset, earliest: string | null): boolean {
    const r = presetRange(preset, this.today, earliest);
    return r.from === this.from && r.to === this.to;
  }

  /** Selects a day, or clears it when it is the selected one. */
  toggleDate(date: string): Promise<void> {
    this.selectedDate = this.selectedDate === date ? null : date;
    return this.fetchPanels(DATE_PANELS);
  }

  clearDate(): Promise<void> {
    this.selectedDate = null;
    return this.fetchPanels(DATE_PANELS);
  }

  /** A click on a timeline bar: a day toggles the selection, a week or month becomes the range. */
  clickBar(date: string): Promise<void> {
    if (this.granularity === "day") return this.toggleDate(date);
    const r = barRange(date, this.granularity);
    return this.setRange(r.from, r.to);
  }

  /** Selects a cell, a day (hour null) or an hour (day null); the same selection again clears it. */
  selectHourOfWeek(dow: number | null, hour: number | null): Promise<void> {
    const same = this.selectedDow === dow && this.selectedHour === hour;
    this.selectedDow = same ? null : dow;
    this.selectedHour = same ? null : hour;
    return this.fetchPanels(PANELS.filter((p) => p !== "hourOfWeek"));
  }

  clearHourOfWeek(): Promise<void> {
    this.selectedDow = null;
    this.selectedHour = null;
    return this.fetchPanels(PANELS.filter((p) => p !== "hourOfWeek"));
  }

  setGranularity(g: Granularity): Promise<void> {
    this.granularity = g;
    return this.fetchPanel("activity");
  }

  setMetric(m: "messages" | "sessions"): Promise<void> {
    this.metric = m;
    return this.fetchPanel("heatmap");
  }

  setTopMetric(m: "messages" | "duration"): Promise<void> {
    this.topMetric = m;
    return this.fetchPanel("topSessions");
  }

  /**
   * Takes the session list's filters when they differ from the dashboard's;
   * answers whether anything changed (the panels are then refetched).
   */
  syncFromList(f: SessionFilters): boolean {
    if (
      f.project === this.project &&
      f.agent === this.agent &&
      f.machine === this.machine &&
      f.recentlyActive === this.recentlyActive &&
      f.minUserMessages === this.minUserMessages &&
      f.includeOneShot === this.includeOneShot
    ) {
      return false;
    }
    this.project = f.project;
    this.agent = f.agent;
    this.machine = f.machine;
    this.recentlyActive = f.recentlyActive;
    this.minUserMessages = f.minUserMessages;
    this.includeOneShot = f.includeOneShot;
    void this.fetchAll();
    return true;
  }

  // URL --------------------------------------------------------------------------

  /** The dashboard's own URL parameters (the list's filters are written by the list). */
  urlParams(): Params {
    const p: Params = {};
    const def = this.defaultRange();
    if (this.from !== def.from || this.to !== def.to) {
      p.from = this.from;
      p.to = this.to;
    }
    if (this.selectedDate) p.day = this.selectedDate;
    if (this.selectedDow !== null) p.dow = String(this.selectedDow);
    if (this.selectedHour !== null) p.hour = String(this.selectedHour);
    if (this.granularity !== "day") p.granularity = this.granularity;
    return p;
  }

  /** The range shown when none is chosen: the last year up to today. */
  defaultRange(): { from: string; to: string } {
    const today = this.today;
    return { from: addDays(today, -365), to: today };
  }

  /**
   * Takes range, day, hour-of-week and granularity from URL parameters (a
   * missing range is the default one); answers whether anything changed.
   */
  fromUrl(params: Params): boolean {
    const before = JSON.stringify(this.urlParams());
    if (params.from && params.to && DATE_RE.test(params.from) && DATE_RE.test(params.to) && params.from <= params.to) {
      this.from = params.from;
      this.to = params.to;
    } else if (!("from" in params) && !("to" in params)) {
      ({ from: this.from, to: this.to } = this.defaultRange());
    }
    this.selectedDate = params.day && DATE_RE.test(params.day) ? params.day : null;
    this.selectedDow = smallInt(params.dow, 6);
    this.selectedHour = smallInt(params.hour, 23);
    const g = params.granularity;
    this.granularity = g === "week" || g === "month" ? g : "day";
    return JSON.stringify(this.urlParams()) !== before;
  }
}

export const dashboard = new DashboardStore({
  fetch: (path, params) => json("GET", path, { params }),
  now: () => new Date(),
  timezone: () => Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC",
});
