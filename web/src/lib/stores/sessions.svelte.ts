// The session list: every session of the archive loaded page by page, the
// filters, the open session, the filter lists (projects, agents, machines),
// grouping state, and delete with undo.
import { api as defaultApi } from "../api/endpoints";
import type { AgentInfo, ProjectInfo, Session } from "../api/types";
import {
  apiParams, defaultFilters, filtersEqual, filtersFromParams, oneShotParams, toggleListValue, type SessionFilters,
} from "../filters";
import { buildRows, findRowIndex, groupOf, groupSessions, sections, type GroupMode, type SessionGroup } from "../grouping";
import type { Params } from "../routing";
import { KEYS, getItem, setItem } from "../storage";
import { syncStore } from "./sync.svelte";

export const PAGE_SIZE = 500;
export const UNDO_MS = 10_000;

export interface SessionsDeps {
  api: Pick<
    typeof defaultApi,
    | "listSessions" | "getSession" | "getChildSessions" | "getProjects" | "getAgents" | "getMachines"
    | "renameSession" | "deleteSession" | "restoreSession"
  >;
  /** Called after the filter caches are dropped (the status bar reloads its counts). */
  onInvalidate?: (filters: SessionFilters) => void;
  now?: () => number;
}

export interface DeletedEntry {
  id: string;
  timer: ReturnType<typeof setTimeout>;
}

function readGroupMode(): GroupMode {
  const v = getItem(KEYS.groupMode);
  if (v === "agent" || v === "project" || v === "none") return v;
  if (v === null && getItem(KEYS.legacyGroupByAgent) === "true") return "agent";
  return "none";
}

export class SessionsStore {
  sessions = $state.raw<Session[]>([]);
  projects = $state.raw<ProjectInfo[]>([]);
  agents = $state.raw<AgentInfo[]>([]);
  machines = $state.raw<string[]>([]);
  activeSessionId = $state<string | null>(null);
  childSessions = $state.raw<Session[]>([]);
  nextCursor = $state<string | null>(null);
  total = $state(0);
  loading = $state(false);
  loaded = $state(false);
  filters = $state.raw<SessionFilters>(defaultFilters());
  recentlyDeleted = $state.raw<DeletedEntry[]>([]);
  restoring = $state(false);
  /** The open session when it could not be fetched (absent or in the trash). */
  missingSessionId = $state<string | null>(null);

  groupMode = $state<GroupMode>("none");
  /** All sections collapsed (the state a group mode starts in). */
  allCollapsed = $state(true);
  collapsed = $state.raw<Set<string>>(new Set());
  expanded = $state.raw<Set<string>>(new Set());

  byId = $derived(new Map(this.sessions.map((s) => [s.id, s])));
  groupedSessions = $derived<SessionGroup[]>(groupSessions(this.sessions));
  activeSession = $derived<Session | null>(this.activeSessionId ? (this.byId.get(this.activeSessionId) ?? null) : null);

  /** Called when a filter operation changes the filters (the URL follows). */
  onFiltersChanged: ((f: SessionFilters) => void) | null = null;

  private deps: SessionsDeps;
  private loadCounter = 0;
  private childCounter = 0;
  private refreshCounter = 0;
  private listCounters = { projects: 0, agents: 0, machines: 0 };
  private listLoads: { projects: Promise<void> | null; agents: Promise<void> | null; machines: Promise<void> | null } = {
    projects: null,
    agents: null,
    machines: null,
  };

  constructor(deps: SessionsDeps) {
    this.deps = deps;
    this.groupMode = readGroupMode();
  }

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  // Loading -------------------------------------------------------------------

  /** Loads the whole list, 500 per request, growing the shown list page by page. */
  async load(): Promise<void> {
    const id = ++this.loadCounter;
    const before = { sessions: this.sessions, nextCursor: this.nextCursor, total: this.total };
    const params = apiParams(this.filters, this.now());
    this.loading = true;
    let collected: Session[] = [];
    const seen = new Set<string>();
    let cursor: string | undefined;
    try {
      for (;;) {
        const page = await this.deps.api.listSessions({ ...params, cursor, limit: PAGE_SIZE });
        if (id !== this.loadCounter) return;
        const fresh = (page.sessions ?? []).filter((s) => !seen.has(s.id));
        if ((page.sessions ?? []).length === 0) break;
        for (const s of fresh) seen.add(s.id);
        collected = collected.concat(fresh);
        this.sessions = this.keepActive(collected);
        this.total = collected.length;
        this.nextCursor = page.next_cursor ?? null;
        if (!page.next_cursor) break;
        cursor = page.next_cursor;
      }
      this.sessions = this.keepActive(collected);
      this.total = collected.length;
      this.nextCursor = null;
      this.loaded = true;
    } catch (e) {
      if (id === this.loadCounter) {
        this.sessions = before.sessions;
        this.nextCursor = before.nextCursor;
        this.total = before.total;
        console.warn("loading sessions failed:", e);
      }
    } finally {
      if (id === this.loadCounter) this.loading = false;
    }
  }

  /**
   * The list with the open session kept in it. A session opened by link may
   * be one the filters hide (a one-shot session, say): navigateToSession
   * fetched it on its own, and a list load finishing afterwards must not
   * drop it, or the page would wait for it for ever.
   */
  private keepActive(list: Session[]): Session[] {
    const active = this.activeSessionId;
    if (active === null || list.some((s) => s.id === active)) return list;
    const held = this.sessions.find((s) => s.id === active);
    return held ? [...list, held] : list;
  }

  private loadList(kind: "projects" | "agents" | "machines"): Promise<void> {
    const running = this.listLoads[kind];
    if (running) return running;
    const id = ++this.listCounters[kind];
    const params = oneShotParams(this.filters);
    const p = (async () => {
      try {
        if (kind === "projects") {
          const r = await this.deps.api.getProjects(params);
          if (id === this.listCounters.projects) this.projects = r.projects ?? [];
        } else if (kind === "agents") {
          const r = await this.deps.api.getAgents(params);
          if (id === this.listCounters.agents) this.agents = r.agents ?? [];
        } else {
          const r = await this.deps.api.getMachines(params);
          if (id === this.listCounters.machines) this.machines = r.machines ?? [];
        }
      } catch (e) {
        // keep the previous list; allow a later retry
        if (id === this.listCounters[kind]) this.listLoads[kind] = null;
        console.warn(`loading ${kind} failed:`, e);
      }
    })();
    this.listLoads[kind] = p;
    return p;
  }

  loadProjects(): Promise<void> {
    return this.loadList("projects");
  }

  loadAgents(): Promise<void> {
    return this.loadList("agents");
  }

  loadMachines(): Promise<void> {
    return this.loadList("machines");
  }

  /** Drops the cached filter lists (and reloads them and the archive counts). */
  invalidateFilterCaches(): void {
    this.listLoads = { projects: null, agents: null, machines: null };
    this.deps.onInvalidate?.(this.filters);
    void this.loadProjects();
    void this.loadAgents();
  }

  // The open session ------------------------------------------------------------

  setActiveSession(id: string | null): void {
    this.activeSessionId = id;
    if (this.missingSessionId !== id) this.missingSessionId = null;
  }

  selectSession(id: string): void {
    this.setActiveSession(id);
  }

  deselectSession(): void {
    this.setActiveSession(null);
  }

  /** Opens a session, fetching and appending it when the list does not hold it. */
  async navigateToSession(id: string): Promise<void> {
    this.setActiveSession(id);
    if (this.byId.has(id)) return;
    try {
      const s = await this.deps.api.getSession(id);
      if (this.activeSessionId === id && !this.byId.has(id)) this.sessions = [...this.sessions, s];
    } catch (e) {
      if (this.activeSessionId === id) this.missingSessionId = id;
      console.warn("loading session failed:", e);
    }
  }

  async refreshActiveSession(): Promise<void> {
    const id = this.activeSessionId;
    if (!id) return;
    const req = ++this.refreshCounter;
    try {
      const s = await this.deps.api.getSession(id);
      if (req !== this.refreshCounter || this.activeSessionId !== id) return;
      this.sessions = this.sessions.map((x) => (x.id === id ? s : x));
    } catch (e) {
      console.warn("refreshing session failed:", e);
    }
  }

  async loadChildSessions(id: string): Promise<void> {
    const req = ++this.childCounter;
    try {
      const children = await this.deps.api.getChildSessions(id);
      if (req === this.childCounter && this.activeSessionId === id) this.childSessions = children ?? [];
    } catch {
      if (req === this.childCounter && this.activeSessionId === id) this.childSessions = [];
    }
  }

  /** Opens the next (+1) or previous (-1) session of the list, optionally only starred ones. */
  navigateSession(step: 1 | -1, starred: ReadonlySet<string> | null = null): void {
    if (!this.activeSessionId) return;
    const list = starred ? this.sessions.filter((s) => starred.has(s.id)) : this.sessions;
    if (list.length === 0) return;
    const i = list.findIndex((s) => s.id === this.activeSessionId);
    if (i === -1) {
      this.setActiveSession(step > 0 ? list[0].id : list[list.length - 1].id);
      return;
    }
    const next = list[i + step];
    if (next) this.setActiveSession(next.id);
  }

  // Filters -----------------------------------------------------------------------

  private applyFilters(next: SessionFilters): void {
    this.filters = next;
    this.setActiveSession(null);
    this.onFiltersChanged?.(next);
    void this.load();
  }

  setProjectFilter(project: string): void {
    this.applyFilters({ ...defaultFilters(), agent: this.filters.agent, project });
  }

  toggleAgentFilter(agent: string): void {
    this.applyFilters({ ...this.filters, agent: toggleListValue(this.filters.agent, agent) });
  }

  toggleMachineFilter(machine: string): void {
    this.applyFilters({ ...this.filters, machine: toggleListValue(this.filters.machine, machine) });
  }

  setRecentlyActiveFilter(on: boolean): void {
    this.applyFilters({ ...this.filters, recentlyActive: on });
  }

  setMinUserMessagesFilter(n: number): void {
    this.applyFilters({ ...this.filters, minUserMessages: n });
  }

  setHideUnknownProjectFilter(on: boolean): void {
    const project = on && this.filters.project === "unknown" ? "" : this.filters.project;
    this.applyFilters({ ...this.filters, hideUnknownProject: on, project });
  }

  setIncludeOneShotFilter(on: boolean): void {
    this.filters = { ...this.filters, includeOneShot: on };
    this.invalidateFilterCaches();
    this.applyFilters(this.filters);
  }

  /** Changes some filters and keeps the others (the dashboard clears its mirrored filters here). */
  updateFilters(patch: Partial<SessionFilters>): void {
    const next = { ...this.filters, ...patch };
    const oneShotChanged = next.includeOneShot !== this.filters.includeOneShot;
    // The caches reload with the new filters, so they are set first.
    this.filters = next;
    if (oneShotChanged) this.invalidateFilterCaches();
    this.applyFilters(next);
  }

  clearSessionFilters(): void {
    const changedOneShot = this.filters.includeOneShot;
    this.filters = { ...defaultFilters(), project: this.filters.project };
    if (changedOneShot) this.invalidateFilterCaches();
    this.applyFilters(this.filters);
  }

  /**
   * Takes the filters from the route's parameters. Answers whether they
   * differ from the current ones (or nothing was loaded yet), i.e. whether the
   * list must load.
   */
  initFromParams(params: Params): boolean {
    const next = filtersFromParams(params);
    const same = filtersEqual(next, this.filters);
    const oneShotChanged = next.includeOneShot !== this.filters.includeOneShot;
    this.filters = same ? this.filters : next;
    if (oneShotChanged) this.invalidateFilterCaches();
    return !same || !this.loaded;
  }

  // Delete, undo, rename ------------------------------------------------------

  async deleteSession(id: string): Promise<void> {
    await this.deps.api.deleteSession(id);
    const had = this.sessions.some((s) => s.id === id);
    this.sessions = this.sessions.filter((s) => s.id !== id);
    if (had) this.total = Math.max(0, this.total - 1);
    if (this.activeSessionId === id) this.setActiveSession(null);
    this.invalidateFilterCaches();
    const timer = setTimeout(() => {
      this.recentlyDeleted = this.recentlyDeleted.filter((e) => e.timer !== timer);
    }, UNDO_MS);
    this.recentlyDeleted = [...this.recentlyDeleted.filter((e) => e.id !== id), { id, timer }];
  }

  async restoreSession(id: string): Promise<void> {
    this.restoring = true;
    try {
      await this.deps.api.restoreSession(id);
      const entry = this.recentlyDeleted.find((e) => e.id === id);
      if (entry) clearTimeout(entry.timer);
      this.recentlyDeleted = this.recentlyDeleted.filter((e) => e.id !== id);
      this.invalidateFilterCaches();
      await this.load();
    } finally {
      this.restoring = false;
    }
  }

  /** Restores the most recently deleted session (the undo notice's button). */
  async undoLastDelete(): Promise<void> {
    const last = this.recentlyDeleted[this.recentlyDeleted.length - 1];
    if (last) await this.restoreSession(last.id);
  }

  clearRecentlyDeleted(): void {
    for (const e of this.recentlyDeleted) clearTimeout(e.timer);
    this.recentlyDeleted = [];
  }

  /** Drops the undo entry of a session that left the trash (every entry for null). */
  forgetDeleted(id: string | null): void {
    if (id === null) return this.clearRecentlyDeleted();
    const entry = this.recentlyDeleted.find((e) => e.id === id);
    if (entry) clearTimeout(entry.timer);
    this.recentlyDeleted = this.recentlyDeleted.filter((e) => e.id !== id);
  }

  async renameSession(id: string, displayName: string | null): Promise<void> {
    const updated = await this.deps.api.renameSession(id, displayName);
    // The answer is the whole stored session; a cleared name is simply absent.
    this.sessions = this.sessions.map((s) =>
      s.id === id ? { ...s, ...updated, display_name: updated.display_name ?? null } : s,
    );
  }

  // Grouping state -------------------------------------------------------------

  setGroupMode(mode: GroupMode): void {
    this.groupMode = mode;
    this.allCollapsed = true;
    this.collapsed = new Set();
    setItem(KEYS.groupMode, mode);
  }

  /** The labels of the sections to draw collapsed, for a set of groups. */
  collapsedFor(groups: SessionGroup[]): Set<string> {
    if (this.groupMode === "none") return new Set();
    if (this.allCollapsed) return new Set(sections(groups, this.groupMode).map((s) => s.label));
    return this.collapsed;
  }

  toggleSection(label: string, groups: SessionGroup[]): void {
    if (this.allCollapsed) {
      this.allCollapsed = false;
      this.collapsed = new Set(sections(groups, this.groupMode).map((s) => s.label).filter((l) => l !== label));
      return;
    }
    const next = new Set(this.collapsed);
    if (next.has(label)) next.delete(label);
    else next.add(label);
    this.collapsed = next;
  }

  toggleExpanded(key: string): void {
    const next = new Set(this.expanded);
    const keys = [key, `subagent:${key}`, `team:${key}`];
    if (next.has(key)) keys.forEach((k) => next.delete(k));
    else keys.forEach((k) => next.add(k));
    this.expanded = next;
  }

  toggleSubgroup(expandKey: string): void {
    const next = new Set(this.expanded);
    if (next.has(expandKey)) next.delete(expandKey);
    else next.add(expandKey);
    this.expanded = next;
  }

  /**
   * Makes the row of a session exist: opens its collapsed section, or expands
   * its group when it is a hidden member. Answers whether anything changed.
   */
  reveal(id: string, groups: SessionGroup[]): boolean {
    const collapsed = this.collapsedFor(groups);
    const rows = buildRows(groups, { mode: this.groupMode, collapsedSections: collapsed, expanded: this.expanded });
    if (findRowIndex(rows, id) !== -1) return false;
    const g = groupOf(groups, id);
    if (!g) return false;
    if (this.groupMode !== "none") {
      const sec = sections(groups, this.groupMode).find((s) => s.groups.includes(g));
      if (sec && collapsed.has(sec.label)) {
        this.toggleSection(sec.label, groups);
        return true;
      }
    }
    if (g.primarySessionId !== id) {
      const next = new Set(this.expanded);
      for (const k of [g.key, `subagent:${g.key}`, `team:${g.key}`]) next.add(k);
      this.expanded = next;
      return true;
    }
    return false;
  }
}

export const sessionsStore = new SessionsStore({
  api: defaultApi,
  onInvalidate: (f) => void syncStore.loadStats(oneShotParams(f)),
});
