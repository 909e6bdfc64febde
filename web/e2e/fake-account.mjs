// A fake account service and identity provider on loopback for the browser
// tests: the CLI configuration, the device authorization (approved when the
// verification page's button is pressed), the token, the gateway key
// exchange and its revocation. The server under test reaches it through
// QUORLANT_VOSSARY_URL and QUORLANT_WORKOS_API_URL (scripts/e2e-real.sh).
import { createServer } from "node:http";

export const USER = { id: "user_e2e", email: "e2e@example.test", org: "org_e2e" };
export const USER_CODE = "E2E-4321";

/** Starts the fake on `port`; answers its URL, what it was asked, and close(). */
export async function startFakeAccount(port) {
  const base = `http://127.0.0.1:${port}`;
  const calls = [];
  let approved = false;
  const server = createServer((req, res) => {
    const path = new URL(req.url, base).pathname;
    calls.push(`${req.method} ${path}`);
    req.resume();
    const json = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.method === "GET" && path === "/auth/cli/config") {
      return json(200, { client_id: "client_e2e", gateway_url: base + "/gateway" });
    }
    if (req.method === "POST" && path === "/user_management/authorize/device") {
      approved = false;
      return json(200, {
        device_code: "device_e2e",
        user_code: USER_CODE,
        verification_uri: base + "/activate",
        verification_uri_complete: `${base}/activate?user_code=${USER_CODE}`,
        interval: 1,
        expires_in: 300,
      });
    }
    if (req.method === "GET" && path === "/activate") {
      res.writeHead(200, { "Content-Type": "text/html" });
      return res.end('<!doctype html><title>Activate</title><form method="post"><button>Approve</button></form>');
    }
    if (req.method === "POST" && path === "/activate") {
      approved = true;
      res.writeHead(200, { "Content-Type": "text/html" });
      return res.end("<!doctype html><title>Approved</title><p>Device approved.</p>");
    }
    if (req.method === "POST" && path === "/user_management/authenticate") {
      if (!approved) return json(400, { error: "authorization_pending", error_description: "waiting for the user" });
      return json(200, {
        access_token: "access_e2e",
        refresh_token: "refresh_e2e",
        expires_in: 3600,
        organization_id: USER.org,
        user: { id: USER.id, email: USER.email },
      });
    }
    if (req.method === "POST" && path === "/auth/cli/exchange") {
      return json(200, { gateway_key: "gateway_key_e2e", email: USER.email, gateway_url: base + "/gateway" });
    }
    if (req.method === "POST" && path === "/auth/cli/revoke") return json(200, { revoked: true });
    json(404, { error: "not found" });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    url: base,
    calls,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
