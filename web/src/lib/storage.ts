// Guarded access to the page's local storage. Private windows and full quotas
// make storage throw; every caller then falls back to its default.

export const KEYS = {
  theme: "quorlant-theme",
  legacyTheme: "theme",
  font: "quorlant-font",
  sortNewestFirst: "quorlant-sort-newest-first",
  messageLayout: "quorlant-message-layout",
  transcriptMode: "quorlant-transcript-mode",
  sidebarWidth: "quorlant-sidebar-width",
  zoomLevel: "quorlant-zoom-level",
  activityMinimap: "quorlant-activity-minimap",
  blockFilters: "quorlant-block-filters",
  groupMode: "quorlant-group-mode",
  legacyGroupByAgent: "quorlant-group-by-agent",
  legacyStarred: "quorlant-starred-sessions",
  serverUrl: "quorlant-server-url",
  authToken: "quorlant-auth-token",
} as const;

function store(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function getItem(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setItem(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // ignored: the preference simply is not kept
  }
}

export function removeItem(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // ignored
  }
}

/** The token key of a server: the page's own, or a remote one by its URL. */
export function tokenKey(serverUrl: string | null): string {
  return serverUrl ? `${KEYS.authToken}::${serverUrl}` : KEYS.authToken;
}
