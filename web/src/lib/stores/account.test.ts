import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeDocument, installFetch, installStorage, jsonResponse, type Recorded } from "../testing/fakes";
import { account } from "./account.svelte";

const DEVICE = 'event: device_code\ndata: {"verification_uri_complete":"https://idp.example/v?c=Q","user_code":"QQ-RR"}\n\n';
const STATUS = {
  logged_in: true,
  email: "dev@example.org",
  user_id: "user_1",
  org_id: "org_9",
  gateway_active: true,
  gateway_url: "https://gateway.example/v1",
  session_status: "active",
};

/** A login answer whose stream stays open until the test ends it. */
function openStream(first: string) {
  let ctrl!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      ctrl = c;
      c.enqueue(new TextEncoder().encode(first));
    },
  });
  return {
    response: new Response(body),
    send: (text: string) => ctrl.enqueue(new TextEncoder().encode(text)),
    fail: (e: unknown) => ctrl.error(e),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("account login", () => {
  beforeEach(() => {
    installStorage();
    vi.stubGlobal("document", fakeDocument(null));
    account.cancelLogin();
    account.loggedIn = false;
    account.orgId = "";
  });
  afterEach(() => vi.unstubAllGlobals());

  it("shows the code, then the account the status names", async () => {
    const stream = openStream(DEVICE);
    const calls = installFetch((r: Recorded) => (r.url.endsWith("/account/login") ? stream.response : jsonResponse(STATUS)));
    const running = account.login();
    await tick();
    expect(account.loggingIn).toBe(true);
    expect(account.deviceCode?.user_code).toBe("QQ-RR");

    stream.send('event: done\ndata: {"email":"dev@example.org","user_id":"user_1","gateway_active":true}\n\n');
    await running;
    await tick();
    expect(account.loggingIn).toBe(false);
    expect(account.loginError).toBeNull();
    expect([account.loggedIn, account.email, account.sessionStatus]).toEqual([true, "dev@example.org", "active"]);
    // the organisation and gateway URL come from the status read after the login
    expect([account.orgId, account.gatewayUrl]).toEqual(["org_9", "https://gateway.example/v1"]);
    expect(calls.map((c) => c.url)).toEqual(["/api/v1/account/login", "/api/v1/account/status"]);
  });

  it("keeps the server's sentence when the login fails", async () => {
    installFetch(() => new Response('event: error\ndata: {"message":"could not fetch auth config from vossary"}\n\n'));
    await account.login();
    expect(account.loginError).toBe("could not fetch auth config from vossary");
    expect(account.loggedIn).toBe(false);
    expect(account.loggingIn).toBe(false);
  });

  it("a cancelled login leaves no error behind and a new one can start", async () => {
    // As fetch does: aborting the request errors its body.
    const stream = openStream(DEVICE);
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      init.signal?.addEventListener("abort", () => stream.fail(new DOMException("aborted", "AbortError")));
      return stream.response;
    });
    const running = account.login();
    await tick();
    account.cancelLogin();
    await running;
    expect([account.loggingIn, account.deviceCode, account.loginError, account.loggedIn]).toEqual([false, null, null, false]);

    installFetch(() => new Response('event: error\ndata: {"message":"device code expired"}\n\n'));
    await account.login();
    expect(account.loginError).toBe("device code expired");
  });
});
