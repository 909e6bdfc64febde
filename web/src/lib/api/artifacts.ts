// The artifact and configuration-file calls.
import { ApiError, apiPath, json, request, serverReason } from "./client";

export interface ArtifactFile {
  name: string;
  path: string;
  size: number;
}

export interface ArtifactProject {
  dir: string;
  name: string;
  files: ArtifactFile[];
}

export interface ConfigFile {
  path: string;
  /** "global", "project", or another value (shown as "Local"). */
  scope: string;
  project: string;
  /** The file's JSON as written, any JSON value. */
  content: unknown;
}

export const artifactsApi = {
  listArtifacts: () => json<{ projects: ArtifactProject[] }>("GET", "/artifacts"),
  /** The file as text; a non-2xx answer raises "artifact fetch {status}" with the server's reason. */
  getArtifactContent: async (path: string): Promise<string> => {
    let res: Response;
    try {
      res = await request("GET", apiPath("artifacts", "content"), { params: { path } });
    } catch (e) {
      if (e instanceof ApiError) throw new ArtifactFetchError(e.status, serverReason(e.text));
      throw e;
    }
    return res.text();
  },
  listConfigFiles: () => json<{ files: ConfigFile[] }>("GET", apiPath("config", "files")),
};

export type ArtifactsApi = typeof artifactsApi;

/** A failed file read: the status and the server's reason, if it gave one. */
export class ArtifactFetchError extends Error {
  readonly status: number;
  readonly reason: string;
  constructor(status: number, reason: string) {
    super(`artifact fetch ${status}`);
    this.name = "ArtifactFetchError";
    this.status = status;
    this.reason = reason;
  }
}
