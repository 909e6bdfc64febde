// Pure URL logic of the router: reading a location into a route and building
// URLs back. Kept free of the DOM so it can be tested directly.

export const ROUTES = ["sessions", "insights", "pinned", "trash", "settings", "artifacts", "config"] as const;
export type Route = (typeof ROUTES)[number];

/** Parameters that follow every navigation once present in the start URL. */
export const STICKY_PARAMS = ["desktop"] as const;

export type Params = Record<string, string>;

export interface RouteState {
  route: Route;
  sessionId: string | null;
  params: Params;
}

function isRoute(s: string): s is Route {
  return (ROUTES as readonly string[]).includes(s);
}

export function paramsFromSearch(search: string): Params {
  const out: Params = {};
  for (const [k, v] of new URLSearchParams(search)) {
    if (!(k in out)) out[k] = v;
  }
  return out;
}

/** Reads route, session and parameters from a path and query under a base path. */
export function parseLocation(pathname: string, search: string, basePath: string): RouteState {
  let path = pathname;
  if (basePath && (path === basePath || path.startsWith(basePath + "/"))) {
    path = path.slice(basePath.length);
  }
  if (!path.startsWith("/")) path = "/" + path;
  const segments = path.split("/").filter((s) => s !== "");
  const first = segments[0] ?? "";
  const route: Route = isRoute(first) ? first : "sessions";
  let sessionId: string | null = null;
  if (route === "sessions" && first === "sessions" && segments.length > 1) {
    try {
      sessionId = decodeURIComponent(segments[1]);
    } catch {
      sessionId = segments[1];
    }
  }
  return { route, sessionId, params: paramsFromSearch(search) };
}

/** The sticky parameters found in a set of parameters. */
export function stickyFrom(params: Params): Params {
  const out: Params = {};
  for (const k of STICKY_PARAMS) {
    if (k in params) out[k] = params[k];
  }
  return out;
}

/** Sticky parameters first, then the navigation's own (which may replace them). */
export function mergeSticky(sticky: Params, params: Params): Params {
  const out: Params = { ...sticky };
  for (const [k, v] of Object.entries(params)) out[k] = v;
  return out;
}

export function queryString(params: Params): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) q.append(k, v);
  const s = q.toString();
  return s ? "?" + s : "";
}

/** base + "/" + route (or "/sessions/" + encoded ID) + "?" + parameters. */
export function buildUrl(basePath: string, route: Route, sessionId: string | null, params: Params): string {
  const path = sessionId !== null ? "/sessions/" + encodeURIComponent(sessionId) : "/" + route;
  return basePath + path + queryString(params);
}
