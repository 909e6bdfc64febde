// The account state: login status, the device-authorization login stream and
// logout.
import { api, streamLogin } from "../api/endpoints";
import { isAbort } from "../api/client";
import type { DeviceCode } from "../api/types";

class AccountStore {
  loggedIn = $state(false);
  email = $state("");
  userId = $state("");
  orgId = $state("");
  gatewayActive = $state(false);
  gatewayUrl = $state("");
  sessionStatus = $state("none");
  loggingIn = $state(false);
  deviceCode = $state<DeviceCode | null>(null);
  loginError = $state<string | null>(null);
  loggingOut = $state(false);
  private abort: AbortController | null = null;

  async loadStatus(): Promise<void> {
    try {
      const st = await api.getAccountStatus();
      this.loggedIn = !!st.logged_in;
      this.email = st.email ?? "";
      this.userId = st.user_id ?? "";
      this.orgId = st.org_id ?? "";
      this.gatewayActive = !!st.gateway_active;
      this.gatewayUrl = st.gateway_url ?? "";
      this.sessionStatus = st.session_status ?? "none";
    } catch {
      // the account is optional; the header keeps its last state
    }
  }

  async login(): Promise<void> {
    if (this.loggingIn) return;
    this.loggingIn = true;
    this.deviceCode = null;
    this.loginError = null;
    const ctrl = new AbortController();
    this.abort = ctrl;
    try {
      const done = await streamLogin((c) => (this.deviceCode = c), ctrl.signal);
      this.loggedIn = true;
      this.email = done.email ?? "";
      this.userId = done.user_id ?? "";
      this.gatewayActive = !!done.gateway_active;
      this.sessionStatus = "active";
      // The stream's result names no organisation or gateway URL; the status does.
      void this.loadStatus();
    } catch (e) {
      if (!isAbort(e)) this.loginError = e instanceof Error ? e.message : String(e);
    } finally {
      if (this.abort === ctrl) {
        this.abort = null;
        this.loggingIn = false;
      }
    }
  }

  cancelLogin(): void {
    this.abort?.abort();
    this.abort = null;
    this.loggingIn = false;
    this.deviceCode = null;
    this.loginError = null;
  }

  async logout(clearGateway = false): Promise<void> {
    this.cancelLogin();
    this.loggingOut = true;
    this.loggedIn = false;
    this.email = "";
    this.userId = "";
    this.orgId = "";
    this.gatewayActive = false;
    this.gatewayUrl = "";
    this.sessionStatus = "none";
    try {
      await api.logout(clearGateway);
    } catch (e) {
      console.warn("Logout failed:", e);
    } finally {
      this.loggingOut = false;
    }
  }
}

export const account = new AccountStore();
