// The session list's filters and their two spellings: the API query of
// GET /sessions and the "sessions" route's URL parameters.
import type { Params } from "./routing";

export interface SessionFilters {
  project: string;
  /** One or more machine names joined by commas. */
  machine: string;
  /** One or more agent keys joined by commas. */
  agent: string;
  date: string;
  dateFrom: string;
  dateTo: string;
  recentlyActive: boolean;
  hideUnknownProject: boolean;
  minMessages: number;
  maxMessages: number;
  minUserMessages: number;
  includeOneShot: boolean;
}

export function defaultFilters(): SessionFilters {
  return {
    project: "",
    machine: "",
    agent: "",
    date: "",
    dateFrom: "",
    dateTo: "",
    recentlyActive: false,
    hideUnknownProject: false,
    minMessages: 0,
    maxMessages: 0,
    minUserMessages: 0,
    includeOneShot: false,
  };
}

export function filtersEqual(a: SessionFilters, b: SessionFilters): boolean {
  return (Object.keys(a) as (keyof SessionFilters)[]).every((k) => a[k] === b[k]);
}

/** Query parameters of GET /sessions (cursor and limit are added by the loader). */
export function apiParams(f: SessionFilters, now: number = Date.now()): Record<string, string> {
  const p: Record<string, string> = {};
  if (f.project) p.project = f.project;
  if (f.hideUnknownProject && f.project !== "unknown") p.exclude_project = "unknown";
  if (f.machine) p.machine = f.machine;
  if (f.agent) p.agent = f.agent;
  if (f.date) p.date = f.date;
  if (f.dateFrom) p.date_from = f.dateFrom;
  if (f.dateTo) p.date_to = f.dateTo;
  if (f.recentlyActive) p.active_since = new Date(now - 24 * 3600 * 1000).toISOString();
  if (f.minMessages > 0) p.min_messages = String(f.minMessages);
  if (f.maxMessages > 0) p.max_messages = String(f.maxMessages);
  if (f.minUserMessages > 0) p.min_user_messages = String(f.minUserMessages);
  if (f.includeOneShot) p.include_one_shot = "true";
  p.include_children = "true";
  return p;
}

/** The "include_one_shot" parameter of the counts and filter lists. */
export function oneShotParams(f: SessionFilters): Record<string, string> {
  return f.includeOneShot ? { include_one_shot: "true" } : {};
}

/** URL parameters of the "sessions" route for a set of filters. */
export function urlParams(f: SessionFilters): Params {
  const p: Params = {};
  if (f.project) p.project = f.project;
  if (f.machine) p.machine = f.machine;
  if (f.agent) p.agent = f.agent;
  if (f.date) p.date = f.date;
  if (f.dateFrom) p.date_from = f.dateFrom;
  if (f.dateTo) p.date_to = f.dateTo;
  if (f.recentlyActive) p.active_since = "true";
  if (f.hideUnknownProject) p.exclude_project = "unknown";
  if (f.minMessages > 0) p.min_messages = String(f.minMessages);
  if (f.maxMessages > 0) p.max_messages = String(f.maxMessages);
  if (f.minUserMessages > 0) p.min_user_messages = String(f.minUserMessages);
  if (f.includeOneShot) p.include_one_shot = "true";
  return p;
}

function intParam(v: string | undefined): number {
  if (v === undefined || !/^\s*[+-]?\d+\s*$/.test(v)) return 0;
  const n = parseInt(v, 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

/** Reads the filters from the route's URL parameters. */
export function filtersFromParams(params: Params): SessionFilters {
  const f = defaultFilters();
  f.project = params.project ?? "";
  f.machine = params.machine ?? "";
  f.agent = params.agent ?? "";
  f.date = params.date ?? "";
  f.dateFrom = params.date_from ?? "";
  f.dateTo = params.date_to ?? "";
  f.recentlyActive = params.active_since === "true";
  f.hideUnknownProject = params.exclude_project === "unknown";
  if (f.hideUnknownProject && f.project === "unknown") f.project = "";
  f.minMessages = intParam(params.min_messages);
  f.maxMessages = intParam(params.max_messages);
  f.minUserMessages = intParam(params.min_user_messages);
  f.includeOneShot = params.include_one_shot === "true";
  return f;
}

/** Whether anything but the project narrows the list. */
export function hasActiveFilters(f: SessionFilters): boolean {
  return (
    f.machine !== "" ||
    f.agent !== "" ||
    f.recentlyActive ||
    f.hideUnknownProject ||
    f.date !== "" ||
    f.dateFrom !== "" ||
    f.dateTo !== "" ||
    f.minUserMessages > 0 ||
    f.includeOneShot
  );
}

/** Adds or removes one name of a comma-joined list. */
export function toggleListValue(list: string, value: string): string {
  const items = list.split(",").filter((s) => s !== "");
  const i = items.indexOf(value);
  if (i === -1) items.push(value);
  else items.splice(i, 1);
  return items.join(",");
}
