// Connecting this UI to another quorlant server: the typed URL's checks, the
// connection test, and the storage keys that make every later call go there.
import { serverUrl } from "../api/client";
import { KEYS, removeItem, setItem, tokenKey } from "../storage";

/** The typed server URL as it is kept: trimmed, without trailing slashes. */
export function normalizeServerUrl(url: string): string {
  return url.trim().replace(/\/+$/, "");
}

/**
 * Why the typed URL cannot be a server address, or null when it can. Every
 * API call is built on the stored URL, so a relative or non-HTTP one would
 * leave the UI calling nowhere.
 */
export function serverUrlProblem(url: string): string | null {
  const u = normalizeServerUrl(url);
  if (!u) return "Enter the server's URL.";
  let parsed: URL;
  try {
    parsed = new URL(u);
  } catch {
    return "Enter a full URL, such as http://192.168.1.20:8080.";
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
    return "The URL must begin with http:// or https://.";
  }
  if (parsed.search || parsed.hash) return "The URL must not carry a query or a fragment.";
  return null;
}

export interface ConnectionResult {
  ok: boolean;
  message: string;
}

/** Asks the typed server for its version, with the typed token when there is one. */
export async function testConnection(
  url: string,
  token: string,
  fetchFn: typeof fetch = fetch,
): Promise<ConnectionResult> {
  const headers: Record<string, string> = {};
  if (token.trim()) headers["Authorization"] = "Bearer " + token.trim();
  let res: Response;
  try {
    res = await fetchFn(normalizeServerUrl(url) + "/api/v1/version", { headers });
  } catch (e) {
    return { ok: false, message: (e instanceof Error && e.message) || "Connection failed" };
  }
  if (!res.ok) return { ok: false, message: `Server returned ${res.status}` };
  let version = "";
  try {
    const body = (await res.json()) as { version?: unknown };
    if (typeof body?.version === "string") version = body.version;
  } catch {
    // an answer without a readable version still proves the server is there
  }
  // Servers name their version with its "v" already ("v0.9.0"); older or
  // other builds may not.
  const shown = /^v\d/.test(version) ? version.slice(1) : version;
  return { ok: true, message: `Connected (v${shown || "unknown"})` };
}

/** Stores the server URL and its token (an empty token removes the key). */
export function connectRemote(url: string, token: string): void {
  const u = normalizeServerUrl(url);
  setItem(KEYS.serverUrl, u);
  const t = token.trim();
  if (t) setItem(tokenKey(u), t);
  else removeItem(tokenKey(u));
}

/** Keeps the token for the server this UI talks to (its own, or the remote one). */
export function storeToken(token: string): void {
  setItem(tokenKey(serverUrl()), token.trim());
}

/**
 * Forgets the token of the server this UI talks to and the stored server URL:
 * a remote server is disconnected, the page's own server is asked again.
 */
export function forgetServer(): void {
  removeItem(tokenKey(serverUrl()));
  removeItem(KEYS.serverUrl);
}

/** Where this server listens, as a URL a browser can open. */
export function listenAddress(host: string, port: number): string {
  return `http://${host.includes(":") ? `[${host}]` : host}:${port}`;
}
