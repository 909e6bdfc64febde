// The server's settings as the UI reads them, and the switch to the
// authentication prompt when the server asks for a token.
import { ApiError, errorMessage, serverUrl } from "../api/client";
import { api } from "../api/endpoints";
import type { SettingsResponse, TerminalSettings } from "../api/types";
import { KEYS, setItem } from "../storage";

class SettingsStore {
  agentDirs = $state<Record<string, string[]>>({});
  githubConfigured = $state(false);
  terminal = $state<TerminalSettings>({ mode: "auto" });
  host = $state("");
  port = $state(0);
  authToken = $state("");
  remoteAccess = $state(false);
  loading = $state(false);
  saving = $state(false);
  error = $state<string | null>(null);
  needsAuth = $state(false);

  private assign(s: SettingsResponse): void {
    this.agentDirs = s.agent_dirs ?? {};
    this.githubConfigured = !!s.github_configured;
    this.terminal = s.terminal ?? { mode: "auto" };
    this.host = s.host ?? "";
    this.port = s.port ?? 0;
    this.authToken = s.auth_token ?? "";
    this.remoteAccess = s.remote_access ?? false;
    // The page's own server hands out its token; keep it so that later calls
    // and the watch stream carry it.
    if (this.authToken && !serverUrl()) setItem(KEYS.authToken, this.authToken);
  }

  async load(): Promise<void> {
    this.loading = true;
    try {
      this.assign(await api.getSettings());
      this.error = null;
      this.needsAuth = false;
    } catch (e) {
      if (e instanceof ApiError && (e.status === 401 || e.status === 403)) this.needsAuth = true;
      else this.error = errorMessage(e, "Failed to load settings");
    } finally {
      this.loading = false;
    }
  }

  async save(partial: Partial<SettingsResponse>): Promise<void> {
    this.saving = true;
    try {
      this.assign(await api.putSettings(partial));
      this.error = null;
    } catch (e) {
      this.error = errorMessage(e, "Failed to save settings");
    } finally {
      this.saving = false;
    }
  }
}

export const settings = new SettingsStore();
