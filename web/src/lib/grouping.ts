// Grouping of the session list: chains of a session with its continuations,
// forks, subagents and teammates become one row, optionally sectioned by
// agent or project, then flattened into fixed-height rows for the
// virtualised list. Pure functions of the loaded sessions.
import type { Session } from "./api/types";
import { truncate } from "./format";

export interface SessionGroup {
  /** The ID of the chain's root session. */
  key: string;
  project: string;
  sessions: Session[];
  primarySessionId: string;
  totalMessages: number;
  firstMessage: string | null;
  startedAt: string | null;
  endedAt: string | null;
}

export type GroupMode = "none" | "agent" | "project";

export type RowType = "session" | "subagent-group" | "team-group" | "header";

export interface ListRow {
  id: string;
  type: RowType;
  label: string;
  count: number;
  group: SessionGroup | null;
  /** The session of a child row. */
  session: Session | null;
  isChild: boolean;
  depth: number;
  isLastChild: boolean;
  height: number;
  top: number;
}

export const ROW_HEIGHT = { group: 42, child: 34, subgroup: 28, header: 28 } as const;

/** Extra pixels rendered above and below the visible part of the list. */
export const OVERSCAN = 420;

export function isTeammate(s: Session): boolean {
  return (s.first_message ?? "").includes("<teammate-message");
}

function startMs(s: Session): number {
  const t = Date.parse(s.started_at || s.created_at || "");
  return Number.isNaN(t) ? 0 : t;
}

/** Last activity as text: end, else start, else creation. */
export function lastActivity(s: Session): string {
  return s.ended_at || s.started_at || s.created_at || "";
}

function earlier(a: string | null, b: string | null | undefined): string | null {
  if (!b) return a;
  if (!a) return b;
  return Date.parse(b) < Date.parse(a) ? b : a;
}

function later(a: string | null, b: string | null | undefined): string | null {
  if (!b) return a;
  if (!a) return b;
  return Date.parse(b) > Date.parse(a) ? b : a;
}

/** The session with the latest activity; the first of equals wins. */
function latestEnded(sessions: Session[]): Session {
  let best = sessions[0];
  for (const s of sessions.slice(1)) {
    if (lastActivity(s) > lastActivity(best)) best = s;
  }
  return best;
}

function choosePrimary(key: string, sessions: Session[]): string {
  if (sessions.some((s) => s.relationship_type === "subagent")) return key;
  return latestEnded(sessions).id;
}

function addTo(group: SessionGroup, s: Session): void {
  group.sessions.push(s);
  group.totalMessages += s.message_count || 0;
  group.startedAt = earlier(group.startedAt, s.started_at);
  group.endedAt = later(group.endedAt, s.ended_at);
}

/** Groups the loaded sessions, in the order of each group's first session. */
export function groupSessions(sessions: Session[]): SessionGroup[] {
  const byId = new Map<string, Session>();
  for (const s of sessions) byId.set(s.id, s);

  const rootOf = new Map<string, string>();
  const findRoot = (start: Session): string => {
    const path: string[] = [];
    const seen = new Set<string>();
    let cur = start;
    let root: string;
    for (;;) {
      const known = rootOf.get(cur.id);
      if (known !== undefined) {
        root = known;
        break;
      }
      path.push(cur.id);
      seen.add(cur.id);
      const pid = cur.parent_session_id;
      const parent = pid ? byId.get(pid) : undefined;
      if (!parent || seen.has(parent.id)) {
        root = cur.id;
        break;
      }
      cur = parent;
    }
    for (const id of path) rootOf.set(id, root);
    return root;
  };

  const groups = new Map<string, SessionGroup>();
  for (const s of sessions) {
    const key = findRoot(s);
    let g = groups.get(key);
    if (!g) {
      g = {
        key,
        project: s.project,
        sessions: [],
        primarySessionId: key,
        totalMessages: 0,
        firstMessage: null,
        startedAt: null,
        endedAt: null,
      };
      groups.set(key, g);
    }
    addTo(g, s);
  }

  const ordered = [...groups.values()];
  const rootSession = (g: SessionGroup): Session => byId.get(g.key) ?? g.sessions[0];
  const isTeamGroup = (g: SessionGroup) => isTeammate(rootSession(g));

  // Candidate leads per project, as runs of equal start time in ascending
  // order; each run remembers its earliest group in list order, so that the
  // nearest lead is found by bisection and the first of equals still wins.
  interface Run {
    start: number;
    group: SessionGroup;
    order: number;
  }
  const leadsByProject = new Map<string, Run[]>();
  ordered.forEach((g, order) => {
    if (isTeamGroup(g)) return;
    const list = leadsByProject.get(g.project) ?? [];
    list.push({ start: startMs(rootSession(g)), group: g, order });
    leadsByProject.set(g.project, list);
  });
  for (const [project, list] of leadsByProject) {
    list.sort((a, b) => a.start - b.start || a.order - b.order);
    const runs: Run[] = [];
    for (const r of list) if (runs.length === 0 || runs[runs.length - 1].start !== r.start) runs.push(r);
    leadsByProject.set(project, runs);
  }
  const nearestLead = (runs: Run[], t: number): SessionGroup => {
    let lo = 0;
    let hi = runs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (runs[mid].start < t) lo = mid + 1;
      else hi = mid;
    }
    const above = runs[lo];
    const below = runs[lo - 1];
    if (!above) return below.group;
    if (!below) return above.group;
    const da = above.start - t;
    const db = t - below.start;
    if (da !== db) return da < db ? above.group : below.group;
    return above.order < below.order ? above.group : below.group;
  };

  const absorbed = new Set<SessionGroup>();
  const absorb = (into: SessionGroup, from: SessionGroup) => {
    for (const s of from.sessions) addTo(into, s);
    absorbed.add(from);
  };

  // Teammates join the lead of their project that started nearest to them.
  const orphans: SessionGroup[] = [];
  for (const g of ordered) {
    if (!isTeamGroup(g)) continue;
    const root = rootSession(g);
    const runs = leadsByProject.get(g.project) ?? [];
    if (!root.parent_session_id && runs.length > 0) {
      absorb(nearestLead(runs, startMs(root)), g);
    } else {
      orphans.push(g);
    }
  }

  // Teammates without a lead are gathered per project.
  const firstOrphan = new Map<string, SessionGroup>();
  for (const g of orphans) {
    const first = firstOrphan.get(g.project);
    if (first) absorb(first, g);
    else firstOrphan.set(g.project, g);
  }

  const result: SessionGroup[] = [];
  for (const g of ordered) {
    if (absorbed.has(g)) continue;
    if (g.sessions.length > 1) {
      g.sessions.sort((a, b) => {
        const x = a.started_at ?? "";
        const y = b.started_at ?? "";
        return x < y ? -1 : x > y ? 1 : 0;
      });
    }
    g.firstMessage = g.sessions[0].first_message ?? null;
    g.primarySessionId = choosePrimary(g.key, g.sessions);
    result.push(g);
  }
  return result;
}

/** The groups restricted to starred sessions; groups left empty disappear. */
export function starredGroups(groups: SessionGroup[], starred: ReadonlySet<string>): SessionGroup[] {
  const out: SessionGroup[] = [];
  for (const g of groups) {
    const kept = g.sessions.filter((s) => starred.has(s.id));
    if (kept.length === 0) continue;
    if (kept.length === g.sessions.length) {
      out.push(g);
      continue;
    }
    const ng: SessionGroup = {
      ...g,
      sessions: kept,
      totalMessages: 0,
      startedAt: null,
      endedAt: null,
    };
    for (const s of kept) {
      ng.totalMessages += s.message_count || 0;
      ng.startedAt = earlier(ng.startedAt, s.started_at);
      ng.endedAt = later(ng.endedAt, s.ended_at);
    }
    ng.firstMessage = kept[0].first_message ?? null;
    if (!kept.some((s) => s.id === g.primarySessionId)) {
      const hasSubagent = kept.some((s) => s.relationship_type === "subagent");
      const rootKept = kept.some((s) => s.id === g.key);
      ng.primarySessionId = hasSubagent && rootKept ? g.key : latestEnded(kept).id;
    }
    out.push(ng);
  }
  return out;
}

const TEAMMATE_OPEN = /<teammate-message[^>]*>/g;
const TEAMMATE_CLOSE = /<\/teammate-message>/g;
const TEAMMATE_PATTERNS = [
  /Task\s*#?\d+[:\s]+(.+?)(?:\s+\d+\.|$)/s,
  /team[."]\s*[^.]*?[.]\s+(.+)/s,
  /You are a teammate[^.]*\.\s+(.+)/s,
];

/** The name a row shows for a session. */
export function sessionName(s: Session): string {
  if (s.display_name) return truncate(s.display_name, 50);
  const first = s.first_message ?? "";
  if (first && isTeammate(s)) {
    const text = first.replace(TEAMMATE_OPEN, "").replace(TEAMMATE_CLOSE, "").trim();
    for (const re of TEAMMATE_PATTERNS) {
      const m = re.exec(text);
      if (m) return truncate(m[1].trim(), 50);
    }
  }
  if (first) return truncate(first, 50);
  return truncate(s.project, 30);
}

export interface RowState {
  mode: GroupMode;
  collapsedSections: ReadonlySet<string>;
  expanded: ReadonlySet<string>;
}

function sectionKey(g: SessionGroup, mode: GroupMode): string {
  const primary = g.sessions.find((s) => s.id === g.primarySessionId) ?? g.sessions[0];
  return mode === "agent" ? primary.agent : primary.project;
}

/** Sections of a grouped list, largest first; equal sizes keep their first appearance. */
export function sections(groups: SessionGroup[], mode: GroupMode): { label: string; groups: SessionGroup[] }[] {
  const map = new Map<string, SessionGroup[]>();
  for (const g of groups) {
    const k = sectionKey(g, mode);
    const list = map.get(k) ?? [];
    list.push(g);
    map.set(k, list);
  }
  const out = [...map.entries()].map(([label, gs]) => ({ label, groups: gs }));
  // Array.prototype.sort is stable, so equal sizes keep their order.
  out.sort((a, b) => b.groups.length - a.groups.length);
  return out;
}

function descendsFrom(s: Session, byId: Map<string, Session>, test: (x: Session) => boolean): boolean {
  const seen = new Set<string>();
  let cur: Session | undefined = s;
  while (cur && !seen.has(cur.id)) {
    if (test(cur)) return true;
    seen.add(cur.id);
    cur = cur.parent_session_id ? byId.get(cur.parent_session_id) : undefined;
  }
  return false;
}

function byLatestActivity(a: Session, b: Session): number {
  const x = lastActivity(a);
  const y = lastActivity(b);
  return x > y ? -1 : x < y ? 1 : 0;
}

/** The members of a group other than its primary, split into three kinds. */
export function groupMembers(g: SessionGroup): { rest: Session[]; subagents: Session[]; team: Session[] } {
  const byId = new Map(g.sessions.map((s) => [s.id, s]));
  const rest: Session[] = [];
  const subagents: Session[] = [];
  const team: Session[] = [];
  for (const s of g.sessions) {
    if (s.id === g.primarySessionId) continue;
    if (descendsFrom(s, byId, (x) => x.relationship_type === "subagent")) subagents.push(s);
    else if (descendsFrom(s, byId, isTeammate)) team.push(s);
    else rest.push(s);
  }
  rest.sort(byLatestActivity);
  subagents.sort(byLatestActivity);
  team.sort(byLatestActivity);
  return { rest, subagents, team };
}

function row(partial: Omit<ListRow, "top">): ListRow {
  return { ...partial, top: 0 };
}

function groupRows(g: SessionGroup, sectionLabel: string | null, expanded: ReadonlySet<string>, out: ListRow[]): void {
  out.push(
    row({
      id: sectionLabel !== null ? `session:${sectionLabel}:${g.primarySessionId}` : `session:${g.primarySessionId}`,
      type: "session",
      label: "",
      count: g.sessions.length,
      group: g,
      session: null,
      isChild: false,
      depth: 0,
      isLastChild: false,
      height: ROW_HEIGHT.group,
    }),
  );
  if (g.sessions.length <= 1 || !expanded.has(g.key)) return;
  const { rest, subagents, team } = groupMembers(g);
  const child = (s: Session, depth: number, last: boolean) =>
    row({
      id: `child:${s.id}`,
      type: "session",
      label: "",
      count: 0,
      group: g,
      session: s,
      isChild: true,
      depth,
      isLastChild: last,
      height: ROW_HEIGHT.child,
    });
  const nothingAfterRest = subagents.length === 0 && team.length === 0;
  rest.forEach((s, i) => out.push(child(s, 1, nothingAfterRest && i === rest.length - 1)));
  const sub = (type: "subagent-group" | "team-group", label: string, members: Session[], expandKey: string, last: boolean) => {
    out.push(
      row({
        id: `${type}:${g.key}`,
        type,
        label,
        count: members.length,
        group: g,
        session: null,
        isChild: true,
        depth: 1,
        isLastChild: last,
        height: ROW_HEIGHT.subgroup,
      }),
    );
    if (expanded.has(expandKey)) members.forEach((s, i) => out.push(child(s, 2, i === members.length - 1)));
  };
  if (subagents.length > 0) sub("subagent-group", "Subagents", subagents, `subagent:${g.key}`, team.length === 0);
  if (team.length > 0) sub("team-group", "Team", team, `team:${g.key}`, true);
}

/** Flattens the groups into rows with their top positions. */
export function buildRows(groups: SessionGroup[], state: RowState): ListRow[] {
  const out: ListRow[] = [];
  if (state.mode === "none") {
    for (const g of groups) groupRows(g, null, state.expanded, out);
  } else {
    for (const sec of sections(groups, state.mode)) {
      out.push(
        row({
          id: `header:${sec.label}`,
          type: "header",
          label: sec.label,
          count: sec.groups.length,
          group: null,
          session: null,
          isChild: false,
          depth: 0,
          isLastChild: false,
          height: ROW_HEIGHT.header,
        }),
      );
      if (state.collapsedSections.has(sec.label)) continue;
      for (const g of sec.groups) groupRows(g, sec.label, state.expanded, out);
    }
  }
  let top = 0;
  for (const r of out) {
    r.top = top;
    top += r.height;
  }
  return out;
}

export function totalHeight(rows: ListRow[]): number {
  const last = rows[rows.length - 1];
  return last ? last.top + last.height : 0;
}

/** The slice [start, end) of rows to render for a scroll position, by bisection. */
export function visibleRange(rows: ListRow[], scrollTop: number, viewHeight: number, overscan = OVERSCAN): [number, number] {
  const from = scrollTop - overscan;
  const to = scrollTop + viewHeight + overscan;
  // First row that ends below `from`.
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].top + rows[mid].height > from) hi = mid;
    else lo = mid + 1;
  }
  const start = lo;
  // First row that starts below `to`.
  hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].top > to) hi = mid;
    else lo = mid + 1;
  }
  return [start, lo];
}

/** The row that shows a session: its child row, else the row of the group whose primary it is. */
export function findRowIndex(rows: ListRow[], sessionId: string): number {
  const childIdx = rows.findIndex((r) => r.id === `child:${sessionId}`);
  if (childIdx !== -1) return childIdx;
  return rows.findIndex((r) => r.type === "session" && !r.isChild && r.group?.primarySessionId === sessionId);
}

/** The group that holds a session, if any. */
export function groupOf(groups: SessionGroup[], sessionId: string): SessionGroup | undefined {
  return groups.find((g) => g.sessions.some((s) => s.id === sessionId));
}
