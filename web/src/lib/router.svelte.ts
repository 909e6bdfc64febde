// The router: route state read from the location, history navigation, and
// the sticky "desktop" parameter that keeps desktop mode across pages.
import { basePathFromDocument } from "./api/client";
import {
  buildUrl, mergeSticky, parseLocation, stickyFrom, type Params, type Route,
} from "./routing";

class Router {
  route = $state<Route>("sessions");
  sessionId = $state<string | null>(null);
  params = $state.raw<Params>({});
  readonly basePath: string;
  private sticky: Params = {};
  private started = false;

  constructor() {
    this.basePath = typeof document === "undefined" ? "" : basePathFromDocument();
    if (typeof location !== "undefined") this.read();
  }

  private read(): void {
    const st = parseLocation(location.pathname, location.search, this.basePath);
    this.route = st.route;
    this.sessionId = st.sessionId;
    this.params = st.params;
    this.sticky = stickyFrom(st.params);
  }

  /** Installs the back/forward listener; answers its removal. */
  start(): () => void {
    if (this.started) return () => undefined;
    this.started = true;
    const onPop = () => this.read();
    window.addEventListener("popstate", onPop);
    return () => {
      window.removeEventListener("popstate", onPop);
      this.started = false;
    };
  }

  private current(): string {
    return location.pathname + location.search;
  }

  private adoptSticky(params: Params): Params {
    const all = mergeSticky(this.sticky, params);
    this.sticky = stickyFrom(all);
    return all;
  }

  navigate(route: Route, params: Params = {}): boolean {
    const all = mergeSticky(this.sticky, params);
    const url = buildUrl(this.basePath, route, null, all);
    if (url === this.current()) return false;
    this.sticky = stickyFrom(all);
    this.route = route;
    this.params = all;
    this.sessionId = null;
    history.pushState(null, "", url);
    return true;
  }

  navigateToSession(id: string, params: Params = {}): void {
    const all = this.adoptSticky(params);
    const url = buildUrl(this.basePath, "sessions", id, all);
    this.route = "sessions";
    this.sessionId = id;
    this.params = all;
    if (url !== this.current()) history.pushState(null, "", url);
  }

  navigateFromSession(params: Params = {}): void {
    const all = this.adoptSticky(params);
    const url = buildUrl(this.basePath, "sessions", null, all);
    this.route = "sessions";
    this.sessionId = null;
    this.params = all;
    if (url !== this.current()) history.pushState(null, "", url);
  }

  replaceParams(params: Params): void {
    const all = this.adoptSticky(params);
    this.params = all;
    history.replaceState(null, "", buildUrl(this.basePath, this.route, this.sessionId, all));
  }

  buildSessionHref(id: string): string {
    return buildUrl(this.basePath, "sessions", id, { ...this.sticky });
  }

  buildHref(route: Route, params: Params = {}): string {
    return buildUrl(this.basePath, route, null, mergeSticky(this.sticky, params));
  }
}

export const router = new Router();
