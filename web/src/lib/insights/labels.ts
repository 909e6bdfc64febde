// Labels, dates and slugs of the insights view. Pure functions.
import type { SkillMeta } from "../api/insights";

export const RANGE_VALUE = "__range__";

function findSkill(skills: SkillMeta[], type: string): SkillMeta | undefined {
  return skills.find((s) => s.slug === type);
}

/** The label of a task or list row: the skill's first two words. */
export function shortLabel(skills: SkillMeta[], type: string, dateFrom: string, dateTo: string): string {
  const range = dateFrom !== dateTo;
  const skill = findSkill(skills, type);
  if (skill) {
    const words = skill.name.split(/\s+/).filter(Boolean);
    const name = words.length > 2 ? words.slice(0, 2).join(" ") : skill.name;
    return range ? `${name} (Range)` : name;
  }
  if (type === "agent_analysis") return "Analysis";
  return range ? "Range" : "Daily";
}

/** The header of an insight. */
export function longLabel(skills: SkillMeta[], type: string, dateFrom: string, dateTo: string): string {
  const range = dateFrom !== dateTo;
  const skill = findSkill(skills, type);
  if (skill) return range ? `${skill.name} (Range)` : skill.name;
  if (type === "agent_analysis") return "Agent Analysis";
  return range ? "Date Range Activity" : "Daily Activity";
}

function parseDay(day: string): Date {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, (m ?? 1) - 1, d ?? 1);
}

/** YYYY-MM-DD of a local date. */
export function formatDay(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function addDays(day: string, n: number): string {
  const d = parseDay(day);
  d.setDate(d.getDate() + n);
  return formatDay(d);
}

export function today(now: Date = new Date()): string {
  return formatDay(now);
}

/** "May 1", or "May 1 – May 7" for a range; with the weekday in headers. */
export function dateText(dateFrom: string, dateTo: string, withWeekday = false, locale?: string): string {
  const fmt = (day: string, weekday: boolean) =>
    parseDay(day).toLocaleDateString(locale, weekday ? { weekday: "short", month: "short", day: "numeric" } : { month: "short", day: "numeric" });
  if (dateFrom === dateTo) return fmt(dateFrom, withWeekday);
  return `${fmt(dateFrom, false)} – ${fmt(dateTo, false)}`;
}

export function timeText(ts: string, locale?: string): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
}

/** The slug a new skill's name suggests. */
export function slugify(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, 64);
}

/** The colour class of an insight type's marks. */
export function typeTone(type: string): "blue" | "purple" | "neutral" {
  if (type === "daily_activity") return "blue";
  if (type === "agent_analysis") return "purple";
  return "neutral";
}
