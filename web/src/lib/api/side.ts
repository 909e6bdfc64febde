// The calls of the trash page and the chat-export import (its progress
// arrives as an event stream, read with sse.ts).
import { apiBase, apiPath, authToken, json, noContent, sessionPath } from "./client";
import { readEventStream } from "./sse";
import type { Session } from "./types";

/** The counts of an import, in its progress records and its result. */
export interface ImportStats {
  imported: number;
  updated: number;
  skipped: number;
  errors: number;
}

export type ImportProvider = "claude-ai" | "chatgpt";

const UNREADABLE = "The server's answer to the import could not be read.";

export const sideApi = {
  listTrash: () => json<{ sessions: Session[] }>("GET", "/trash"),
  deletePermanently: (id: string) => noContent("DELETE", sessionPath(id, "permanent")),
  emptyTrash: () => noContent("DELETE", "/trash"),
};

export type SideApi = typeof sideApi;

export interface ImportCallbacks {
  onProgress?: (p: ImportStats) => void;
  /** The server rebuilds the search index: the last step of an import. */
  onIndexing?: () => void;
  signal?: AbortSignal;
}

function field(data: string, key: string): string {
  try {
    const v = (JSON.parse(data) as Record<string, unknown>)[key];
    return typeof v === "string" ? v : "";
  } catch {
    return "";
  }
}

function stats(data: string): ImportStats {
  const o = JSON.parse(data) as Partial<ImportStats>;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return { imported: n(o.imported), updated: n(o.updated), skipped: n(o.skipped), errors: n(o.errors) };
}

async function readImportStream(body: ReadableStream<Uint8Array>, cb: ImportCallbacks): Promise<ImportStats> {
  const out: { result: ImportStats | null } = { result: null };
  await readEventStream(
    body,
    (ev) => {
      switch (ev.event) {
        case "progress":
          try {
            cb.onProgress?.(stats(ev.data));
          } catch {
            // a malformed progress record only costs one update of the display
          }
          return false;
        case "indexing":
          cb.onIndexing?.();
          return false;
        case "done":
          try {
            out.result = stats(ev.data);
          } catch {
            throw new Error(UNREADABLE);
          }
          return true;
        case "error":
          throw new Error(field(ev.data, "error") || "Import failed");
        default:
          return false;
      }
    },
    true,
  );
  if (!out.result) throw new Error("Import stream ended without result");
  return out.result;
}

/**
 * Uploads a chat export as the form field "file" and follows the import:
 * an event stream when the server sends one, else its JSON result. A
 * failure raises an Error whose message can be shown as it is.
 */
export async function importExport(provider: ImportProvider, file: File, cb: ImportCallbacks = {}): Promise<ImportStats> {
  const form = new FormData();
  form.append("file", file, file.name);
  const headers: Record<string, string> = { Accept: "text/event-stream" };
  const token = authToken();
  if (token) headers["Authorization"] = "Bearer " + token;
  let res: Response;
  try {
    res = await fetch(apiBase() + apiPath("import", provider), { method: "POST", headers, body: form, signal: cb.signal });
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    throw new Error("Could not reach the server. Check that Quorlant is still running, then try again.");
  }
  if (!res.ok) {
    const text = await res.text().then(
      (t) => t.trim(),
      () => "",
    );
    const message = field(text, "error") || res.statusText || `Import failed (HTTP ${res.status})`;
    throw new Error(message);
  }
  if ((res.headers.get("Content-Type") ?? "").includes("text/event-stream")) {
    if (!res.body) throw new Error("Import stream ended without result");
    try {
      return await readImportStream(res.body, cb);
    } catch (e) {
      if (e instanceof TypeError) {
        throw new Error(
          "The connection to the server was lost during the import. Check that Quorlant is still running, then import the file again: what was already imported is skipped.",
        );
      }
      throw e;
    }
  }
  try {
    return stats(await res.text());
  } catch {
    throw new Error(UNREADABLE);
  }
}
