// The command palette's search: local matching of the loaded sessions for
// short queries, the server's full-text search from three characters on.
import { api as defaultApi } from "../api/endpoints";
import { isAbort } from "../api/client";
import type { SearchResult, Session } from "../api/types";

export const SEARCH_DEBOUNCE_MS = 300;
export const SEARCH_LIMIT = 30;
export const LOCAL_LIMIT = 10;

export type SearchSort = "relevance" | "recency";

export interface SearchDeps {
  api: Pick<typeof defaultApi, "search">;
}

/** Sessions whose project or first message contains the text, ignoring case. */
export function localMatches(sessions: Session[], text: string, limit = LOCAL_LIMIT): Session[] {
  const needle = text.toLowerCase();
  const out: Session[] = [];
  for (const s of sessions) {
    if (s.project.toLowerCase().includes(needle) || (s.first_message ?? "").toLowerCase().includes(needle)) {
      out.push(s);
      if (out.length >= limit) break;
    }
  }
  return out;
}

export class SearchStore {
  query = $state("");
  project = $state("");
  sort = $state<SearchSort>("relevance");
  results = $state.raw<SearchResult[]>([]);
  isSearching = $state(false);

  private deps: SearchDeps;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private abort: AbortController | null = null;

  constructor(deps: SearchDeps) {
    this.deps = deps;
  }

  /** Whether the current query goes to the server. */
  get isServerQuery(): boolean {
    return this.query.trim().length >= 3;
  }

  setQuery(q: string, project: string): void {
    this.query = q;
    this.project = project;
    this.cancelPending();
    if (!this.isServerQuery) {
      this.results = [];
      this.isSearching = false;
      return;
    }
    this.isSearching = true;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run();
    }, SEARCH_DEBOUNCE_MS);
  }

  setSort(sort: SearchSort): void {
    if (sort === this.sort) return;
    this.sort = sort;
    if (this.isServerQuery) {
      this.cancelPending();
      this.isSearching = true;
      void this.run();
    }
  }

  private cancelPending(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.abort?.abort();
    this.abort = null;
  }

  private async run(): Promise<void> {
    const ctrl = new AbortController();
    this.abort = ctrl;
    try {
      const res = await this.deps.api.search(
        { q: this.query.trim(), project: this.project, limit: SEARCH_LIMIT, sort: this.sort },
        ctrl.signal,
      );
      if (this.abort !== ctrl) return;
      this.results = res.results ?? [];
    } catch (e) {
      if (isAbort(e) || this.abort !== ctrl) return;
      this.results = [];
    } finally {
      if (this.abort === ctrl) {
        this.abort = null;
        this.isSearching = false;
      }
    }
  }

  /** Closing the palette clears the search and resets the sort. */
  reset(): void {
    this.cancelPending();
    this.query = "";
    this.results = [];
    this.isSearching = false;
    this.sort = "relevance";
  }
}

export const search = new SearchStore({ api: defaultApi });
