// One function per API call the UI makes.
import { ApiError, apiBase, apiPath, authToken, buildQuery, errorMessage, json, noContent, request, sessionPath, type QueryParams } from "./client";
import { readEventStream } from "./sse";
import type {
  AccountStatus, AgentInfo, DeviceCode, LoginDone, MessagePage, Opener, PinnedMessage, ProjectInfo, Progress,
  PublishAnswer, ResumeAnswer, SearchResponse, Session, SessionActivity, SessionPage, SettingsResponse, Stats, SyncStats,
  SyncStatus, TerminalSettings, UpdateCheck, VersionInfo,
} from "./types";

export const api = {
  listSessions: (params: QueryParams, signal?: AbortSignal) =>
    json<SessionPage>("GET", "/sessions", { params, signal }),
  getSession: (id: string) => json<Session>("GET", sessionPath(id)),
  getChildSessions: (id: string) => json<Session[]>("GET", sessionPath(id, "children")),
  getProjects: (params: QueryParams) => json<{ projects: ProjectInfo[] }>("GET", "/projects", { params }),
  getAgents: (params: QueryParams) => json<{ agents: AgentInfo[] }>("GET", "/agents", { params }),
  getMachines: (params: QueryParams) => json<{ machines: string[] }>("GET", "/machines", { params }),
  search: (params: QueryParams, signal?: AbortSignal) =>
    json<SearchResponse>("GET", "/search", { params, signal }),
  renameSession: (id: string, displayName: string | null) =>
    json<Session>("PATCH", sessionPath(id, "rename"), { body: { display_name: displayName } }),
  deleteSession: (id: string) => noContent("DELETE", sessionPath(id)),
  restoreSession: (id: string) => noContent("POST", sessionPath(id, "restore")),
  listStarred: () => json<{ session_ids: string[] }>("GET", "/starred"),
  starSession: (id: string) => noContent("PUT", sessionPath(id, "star")),
  unstarSession: (id: string) => noContent("DELETE", sessionPath(id, "star")),
  bulkStar: (ids: string[]) => noContent("POST", apiPath("starred", "bulk"), { body: { session_ids: ids } }),
  getVersion: () => json<VersionInfo>("GET", "/version"),
  getSyncStatus: () => json<SyncStatus>("GET", apiPath("sync", "status")),
  getStats: (params: QueryParams) => json<Stats>("GET", "/stats", { params }),
  checkUpdate: () => json<UpdateCheck>("GET", apiPath("update", "check")),
  getAccountStatus: () => json<AccountStatus>("GET", apiPath("account", "status")),
  logout: (clearGateway: boolean) =>
    noContent("POST", apiPath("account", "logout"), { body: { clear_gateway: clearGateway } }),
  getSettings: () => json<SettingsResponse>("GET", "/settings"),
  putSettings: (partial: Partial<SettingsResponse>) => json<SettingsResponse>("PUT", "/settings", { body: partial }),

  // The transcript and its session header.
  getSessionDetail: (id: string, signal?: AbortSignal) => json<Session>("GET", sessionPath(id), { signal }),
  getMessages: (
    id: string,
    params: { from?: number; limit: number; direction?: "asc" | "desc" },
    signal?: AbortSignal,
  ) => json<MessagePage>("GET", sessionPath(id, "messages"), { params, signal }),
  searchSession: (id: string, q: string, signal?: AbortSignal) =>
    json<{ ordinals: number[] }>("GET", sessionPath(id, "search"), { params: { q }, signal }),
  getSessionActivity: (id: string, signal?: AbortSignal) =>
    json<SessionActivity>("GET", sessionPath(id, "activity"), { signal }),
  getSessionPins: (id: string) => json<{ pins: PinnedMessage[] }>("GET", sessionPath(id, "pins")),
  listPins: () => json<{ pins: PinnedMessage[] }>("GET", "/pins"),
  pinMessage: (id: string, messageId: number) =>
    json<{ id: number }>("POST", sessionPath(id, "messages", String(messageId), "pin"), { body: { note: null } }),
  unpinMessage: (id: string, messageId: number) =>
    noContent("DELETE", sessionPath(id, "messages", String(messageId), "pin")),
  getOpeners: () => json<{ openers: Opener[] }>("GET", "/openers"),
  getSessionDirectory: (id: string) => json<{ path: string }>("GET", sessionPath(id, "directory")),
  resumeSession: (id: string, body: { opener_id?: string; command_only?: boolean }) =>
    json<ResumeAnswer>("POST", sessionPath(id, "resume"), { body }),
  openSession: (id: string, openerId: string) =>
    noContent("POST", sessionPath(id, "open"), { body: { opener_id: openerId } }),
  getGithubConfig: () => json<{ configured: boolean }>("GET", apiPath("config", "github")),
  setGithubToken: (token: string) =>
    json<{ success: boolean; username: string }>("POST", apiPath("config", "github"), { body: { token } }),
  publishSession: (id: string) => json<PublishAnswer>("POST", sessionPath(id, "publish")),
  setTerminalConfig: (body: TerminalSettings) => noContent("POST", apiPath("config", "terminal"), { body }),
};

export type Api = typeof api;

/**
 * Runs a sync or resync and follows its event stream; answers the final
 * stats. An abort surfaces as the fetch's AbortError.
 */
export async function streamSync(
  kind: "sync" | "resync",
  onProgress: (p: Progress) => void,
  signal?: AbortSignal,
): Promise<SyncStats> {
  let res: Response;
  try {
    res = await request("POST", "/" + kind, { signal });
  } catch (e) {
    if (e instanceof ApiError) throw new Error(`Sync request failed: ${e.status}`);
    throw e;
  }
  if (!res.body) throw new Error(`Sync request failed: ${res.status}`);
  let result: SyncStats | null = null;
  const ended = await readEventStream(
    res.body,
    (ev) => {
      if (ev.event === "progress") {
        try {
          onProgress(JSON.parse(ev.data) as Progress);
        } catch {
          // a malformed progress record is not worth failing the sync for
        }
        return false;
      }
      if (ev.event === "done") {
        result = JSON.parse(ev.data) as SyncStats;
        return true;
      }
      return false;
    },
    true,
  );
  if (!ended || result === null) throw new Error("Sync stream ended without done event");
  return result;
}

/** Runs the device-authorization login stream; answers the "done" data. */
export async function streamLogin(onDeviceCode: (c: DeviceCode) => void, signal?: AbortSignal): Promise<LoginDone> {
  let res: Response;
  try {
    res = await request("POST", apiPath("account", "login"), { signal });
  } catch (e) {
    if (e instanceof ApiError) throw new Error(errorMessage(e, `Login request failed: ${e.status}`));
    throw e;
  }
  if (!res.body) throw new Error("Login response has no body");
  let result: LoginDone | null = null;
  let failure: Error | null = null;
  await readEventStream(
    res.body,
    (ev) => {
      switch (ev.event) {
        case "device_code":
          onDeviceCode(JSON.parse(ev.data) as DeviceCode);
          return false;
        case "done":
          result = JSON.parse(ev.data) as LoginDone;
          return true;
        case "error": {
          let message = ev.data;
          try {
            const body = JSON.parse(ev.data) as { message?: unknown; description?: unknown };
            if (typeof body.message === "string" && body.message) message = body.message;
            // The identity provider's own words, when it refused.
            if (typeof body.description === "string" && body.description) message += ` (${body.description})`;
          } catch {
            // plain-text error
          }
          failure = new Error(message);
          return true;
        }
        default:
          return false;
      }
    },
    false,
  );
  if (failure) throw failure;
  if (result === null) throw new Error("Login stream ended without completion");
  return result;
}

/**
 * The watch stream's URL. An EventSource cannot send headers, so the token
 * travels in the query, which the server accepts for watch paths only.
 */
export function watchUrl(id: string): string {
  const token = authToken();
  return apiBase() + sessionPath(id, "watch") + buildQuery({ token });
}
