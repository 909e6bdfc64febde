// "Export session": the server's HTML page of the session as a download.
import { apiBase, authToken, sessionPath } from "../api/client";
import { saveBlob } from "../download";

/** The file name from a Content-Disposition header, else "session-{id}.md". */
export function exportFilename(disposition: string | null, id: string): string {
  const quoted = disposition?.match(/filename="((?:[^"\\]|\\.)*)"/i);
  if (quoted) return quoted[1].replace(/\\(.)/g, "$1");
  const bare = disposition?.match(/filename=([^;\s]+)/i);
  if (bare) return bare[1];
  return `session-${id}.md`;
}

export interface ExportDeps {
  token: () => string;
  url: (id: string) => string;
  openTab: (url: string) => void;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  save: (blob: Blob, filename: string) => void;
}

/**
 * Downloads the session's page. Without a stored token the browser fetches
 * it itself in a new tab (the server names the file); with one, it is
 * fetched with the token and saved under the name the server gives.
 * Raises "Export failed: {status}" for a non-2xx answer.
 */
export async function exportSession(id: string, deps: ExportDeps = browserExportDeps): Promise<void> {
  const url = deps.url(id);
  const token = deps.token();
  if (!token) {
    deps.openTab(url);
    return;
  }
  const res = await deps.fetch(url, { headers: { Authorization: "Bearer " + token } });
  if (!res.ok) throw new Error(`Export failed: ${res.status}`);
  deps.save(await res.blob(), exportFilename(res.headers.get("Content-Disposition"), id));
}

export const browserExportDeps: ExportDeps = {
  token: authToken,
  url: (id) => apiBase() + sessionPath(id, "export"),
  openTab: (url) => window.open(url, "_blank", "noopener"),
  fetch: (url, init) => fetch(url, init),
  save: saveBlob,
};

/** The header's and the "e" key's export: failures only reach the console. */
export function exportOpenSession(id: string): void {
  exportSession(id).catch((e) => console.error("export failed:", e));
}
