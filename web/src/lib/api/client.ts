// The HTTP client every view uses: API base, bearer token, query strings and
// errors. All calls go through here so that a remote server, a base path and
// the token are handled in one place.
import { KEYS, getItem, tokenKey } from "../storage";

/** A non-2xx answer: the status and the server's text. */
export class ApiError extends Error {
  readonly status: number;
  /** The server's trimmed answer text; "" when it sent none. */
  readonly text: string;
  constructor(status: number, text: string) {
    super(text || `API ${status}`);
    this.name = "ApiError";
    this.status = status;
    this.text = text;
  }
}

export type QueryValue = string | number | boolean | null | undefined;
export type QueryParams = Record<string, QueryValue>;

/** The stored remote server URL, or null for the page's own server. */
export function serverUrl(): string | null {
  const url = getItem(KEYS.serverUrl);
  return url ? url : null;
}

/**
 * The base path the server wrote into the page, read from the base element's
 * own href attribute. The document's base URI cannot be used: the security
 * policy's base-uri 'none' stops the element from taking effect, so the base
 * URI is the page's own URL, which on a deep link is a session path.
 */
export function basePathFromDocument(doc: Document | null = typeof document === "undefined" ? null : document): string {
  const href = doc?.querySelector("base")?.getAttribute("href");
  if (!href) return "";
  let path: string;
  try {
    path = new URL(href, "http://base.invalid").pathname;
  } catch {
    return "";
  }
  return path.replace(/\/+$/, "");
}

/** Where the API lives: a remote server, the base path, or the site root. */
export function apiBase(): string {
  const remote = serverUrl();
  if (remote) return remote + "/api/v1";
  return basePathFromDocument() + "/api/v1";
}

/** The bearer token for the server the UI talks to; "" when none. */
export function authToken(): string {
  return getItem(tokenKey(serverUrl())) ?? "";
}

/** "?a=1&b=x" from a map, leaving out absent and empty values; "" when nothing is left. */
export function buildQuery(params: QueryParams | undefined): string {
  if (!params) return "";
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === null || value === undefined || value === "") continue;
    q.append(key, String(value));
  }
  const s = q.toString();
  return s ? "?" + s : "";
}

/**
 * A path below the API base with each segment encoded, so that an ID such as
 * "x/../../trash" stays one segment and can never address another route.
 */
export function apiPath(...segments: string[]): string {
  return "/" + segments.map((s) => encodeURIComponent(s)).join("/");
}

export function sessionPath(id: string, ...rest: string[]): string {
  return apiPath("sessions", id, ...rest);
}

function headers(json: boolean): Record<string, string> {
  const h: Record<string, string> = {};
  const token = authToken();
  if (token) h["Authorization"] = "Bearer " + token;
  if (json) h["Content-Type"] = "application/json";
  return h;
}

export interface RequestOptions {
  params?: QueryParams;
  body?: unknown;
  signal?: AbortSignal;
}

/** Sends a request and raises ApiError for a non-2xx answer. */
export async function request(method: string, path: string, opts: RequestOptions = {}): Promise<Response> {
  const hasBody = opts.body !== undefined;
  const res = await fetch(apiBase() + path + buildQuery(opts.params), {
    method,
    headers: headers(hasBody),
    body: hasBody ? JSON.stringify(opts.body) : undefined,
    signal: opts.signal,
  });
  if (!res.ok) {
    let text = "";
    try {
      text = (await res.text()).trim();
    } catch {
      text = "";
    }
    throw new ApiError(res.status, text);
  }
  return res;
}

/** A call whose answer is JSON. */
export async function json<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const res = await request(method, path, opts);
  return (await res.json()) as T;
}

/** A call whose successful answer carries nothing the UI reads. */
export async function noContent(method: string, path: string, opts: RequestOptions = {}): Promise<void> {
  const res = await request(method, path, opts);
  try {
    await res.body?.cancel();
  } catch {
    // nothing to release
  }
}

/**
 * A failure as a sentence for the page: the "error" of the server's JSON
 * answer, else its plain text, else the error's own message, else `fallback`.
 */
export function errorMessage(e: unknown, fallback: string): string {
  if (e instanceof ApiError) return serverReason(e.text) || fallback;
  return (e instanceof Error && e.message) || fallback;
}

/**
 * The server's reason in an error answer: the "error" of a JSON body, else a
 * plain-text body, else "" (never raw JSON).
 */
export function serverReason(text: string): string {
  if (!text) return "";
  try {
    const body = JSON.parse(text) as { error?: unknown };
    return typeof body?.error === "string" ? body.error : "";
  } catch {
    return text.startsWith("{") || text.startsWith("[") ? "" : text;
  }
}

export function isAbort(e: unknown): boolean {
  return (e instanceof DOMException || e instanceof Error) && e.name === "AbortError";
}
