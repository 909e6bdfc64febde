// Display helpers of the artifacts and configuration-file pages.
import { ApiError, serverReason } from "../api/client";
import { ArtifactFetchError } from "../api/artifacts";

/** A file size: "{n} B" under 1024 bytes, else KB or MB with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** A configuration file's scope as shown: "Global", "Project", else "Local". */
export function scopeLabel(scope: string): string {
  if (scope === "global") return "Global";
  if (scope === "project") return "Project";
  return "Local";
}

/** The last segment of a path. */
export function baseName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.at(-1) ?? path;
}

function sentence(text: string): string {
  const t = text.trim();
  const s = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?)]$/.test(s) ? s : s + ".";
}

const UNREACHABLE = "Could not reach the server. Check that quorlant is running, then press Refresh.";

/**
 * A failed call as a sentence a person can act on: the server's reason when
 * it gave one, what to do about a missing or refused file, else `fallback`.
 * Never the raw answer.
 */
export function failureText(e: unknown, fallback: string): string {
  if (e instanceof ArtifactFetchError) {
    if (e.status === 404) return "File not found: it may have been moved or deleted. Press Refresh to update the list.";
    if (e.status === 403) return "This file is no longer listed as an artifact. Press Refresh to update the list.";
    if (e.status === 401) return "The server asks for an access token. Enter it in Settings, then try again.";
    return e.reason ? `${sentence(e.reason)} (${e.message})` : fallback;
  }
  if (e instanceof ApiError) {
    if (e.status === 401) return "The server asks for an access token. Enter it in Settings, then try again.";
    const reason = serverReason(e.text);
    return reason ? sentence(reason) : fallback;
  }
  // fetch rejects with a TypeError when the server cannot be reached.
  if (e instanceof TypeError) return UNREACHABLE;
  return fallback;
}

export type JsonTokenClass = "json-key" | "json-string" | "json-number" | "json-boolean" | "json-null" | "";

export interface JsonToken {
  text: string;
  cls: JsonTokenClass;
}

const TOKEN_RE = /("(?:\\.|[^"\\])*")(\s*:)?|\b(true|false)\b|\b(null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/g;

/**
 * A JSON value indented by two spaces and cut into highlighted tokens:
 * quoted strings before a colon are keys, other quoted strings are strings,
 * then numbers, booleans and null. The page puts each token into a text
 * node, so nothing in the file is ever read as markup.
 */
export function highlightJson(value: unknown): JsonToken[] {
  const text = JSON.stringify(value, null, 2) ?? "null";
  const out: JsonToken[] = [];
  let last = 0;
  const plain = (s: string) => {
    if (s) out.push({ text: s, cls: "" });
  };
  for (const m of text.matchAll(TOKEN_RE)) {
    plain(text.slice(last, m.index));
    if (m[1] !== undefined) {
      if (m[2] !== undefined) {
        out.push({ text: m[1], cls: "json-key" });
        plain(m[2]);
      } else out.push({ text: m[1], cls: "json-string" });
    } else if (m[3] !== undefined) out.push({ text: m[3], cls: "json-boolean" });
    else if (m[4] !== undefined) out.push({ text: m[4], cls: "json-null" });
    else out.push({ text: m[5], cls: "json-number" });
    last = m.index + m[0].length;
  }
  plain(text.slice(last));
  return out;
}
