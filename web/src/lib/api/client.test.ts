import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeDocument, installFetch, installStorage, jsonResponse, type MemoryStorage } from "../testing/fakes";
import { ApiError, basePathFromDocument, buildQuery, errorMessage } from "./client";
import { api, streamLogin, streamSync, watchUrl } from "./endpoints";

describe("basePathFromDocument", () => {
  it.each([
    ["no base element", null, ""],
    ["root", "/", ""],
    ["base path", "/archive/", "/archive"],
    ["several trailing slashes", "/a/b///", "/a/b"],
    ["absolute URL", "http://host:3815/archive/", "/archive"],
    ["empty href", "", ""],
  ])("%s", (_name, href, want) => {
    expect(basePathFromDocument(fakeDocument(href))).toBe(want);
  });
});

describe("buildQuery", () => {
  it.each([
    [undefined, ""],
    [{}, ""],
    [{ a: "", b: null, c: undefined }, ""],
    [{ q: "a b&c", limit: 30, zero: 0, flag: true }, "?q=a+b%26c&limit=30&zero=0&flag=true"],
  ])("%j", (params, want) => {
    expect(buildQuery(params)).toBe(want);
  });
});

describe("requests", () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = installStorage();
    vi.stubGlobal("document", fakeDocument("/archive/"));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("goes to the base path's API and keeps every ID inside one path segment", async () => {
    const calls = installFetch(() => jsonResponse({ id: "x" }));
    await api.getSession("x/../../trash");
    await api.starSession("a?b#c").catch(() => undefined);
    expect(calls.map((c) => `${c.method} ${c.url}`)).toEqual([
      "GET /archive/api/v1/sessions/x%2F..%2F..%2Ftrash",
      "PUT /archive/api/v1/sessions/a%3Fb%23c/star",
    ]);
  });

  it("sends the local token to the local server only", async () => {
    storage.setItem("quorlant-auth-token", "local-secret");
    const calls = installFetch(() => jsonResponse({ session_ids: [] }));
    await api.listStarred();
    storage.setItem("quorlant-server-url", "http://remote:3815");
    await api.listStarred();
    storage.setItem("quorlant-auth-token::http://remote:3815", "remote-secret");
    await api.listStarred();
    expect(calls.map((c) => [c.url, c.headers["Authorization"]])).toEqual([
      ["/archive/api/v1/starred", "Bearer local-secret"],
      ["http://remote:3815/api/v1/starred", undefined],
      ["http://remote:3815/api/v1/starred", "Bearer remote-secret"],
    ]);
  });

  it("puts the token of the watch stream in its query", () => {
    expect(watchUrl("codex:a/b")).toBe("/archive/api/v1/sessions/codex%3Aa%2Fb/watch");
    storage.setItem("quorlant-auth-token", "t k");
    expect(watchUrl("s")).toBe("/archive/api/v1/sessions/s/watch?token=t+k");
  });

  it.each([
    [404, '{"error":"session not found"}\n', '{"error":"session not found"}'],
    [500, "   ", "API 500"],
  ])("raises ApiError for %d", async (status, text, message) => {
    installFetch(() => new Response(text, { status }));
    const err = await api.getSession("s").catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
  });

  it("sends JSON bodies with their content type", async () => {
    const calls = installFetch(() => jsonResponse({ id: "s" }));
    await api.renameSession("s", null);
    expect(calls[0].method).toBe("PATCH");
    expect(calls[0].headers["Content-Type"]).toBe("application/json");
    expect(calls[0].body).toBe('{"display_name":null}');
  });
});

describe("streamSync", () => {
  beforeEach(() => {
    installStorage();
    vi.stubGlobal("document", fakeDocument(null));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("reports progress and answers the done record", async () => {
    installFetch(
      () =>
        new Response(
          'event: progress\ndata: {"phase":"syncing","sessions_done":1,"sessions_total":2}\n\n' +
            'event: done\ndata: {"synced":2,"failed":0}',
        ),
    );
    const progress: number[] = [];
    const stats = await streamSync("sync", (p) => progress.push(p.sessions_done));
    expect(progress).toEqual([1]);
    expect(stats).toEqual({ synced: 2, failed: 0 });
  });

  it.each([
    ["a failed request", () => new Response("busy", { status: 503 }), "Sync request failed: 503"],
    ["a stream without done", () => new Response("event: progress\ndata: {}\n\n"), "Sync stream ended without done event"],
  ])("fails on %s", async (_name, answer, message) => {
    installFetch(answer);
    await expect(streamSync("resync", () => undefined)).rejects.toThrow(message);
  });
});

describe("errorMessage", () => {
  it.each<[string, unknown, string]>([
    ["the server's error field", new ApiError(409, '{"error":"login already in progress"}'), "login already in progress"],
    ["a plain-text answer", new ApiError(401, "Unauthorized"), "Unauthorized"],
    ["JSON without an error field", new ApiError(500, '{"status":"down"}'), "Failed to save"],
    ["an empty answer", new ApiError(502, ""), "Failed to save"],
    ["a network failure", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["something that is no error", "boom", "Failed to save"],
  ])("%s", (_name, e, want) => {
    expect(errorMessage(e, "Failed to save")).toBe(want);
  });
});

describe("streamLogin", () => {
  beforeEach(() => {
    installStorage();
    vi.stubGlobal("document", fakeDocument(null));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("hands over the device code and answers the done record", async () => {
    const calls = installFetch(
      () =>
        new Response(
          'event: device_code\ndata: {"verification_uri_complete":"https://idp.example/verify?c=AB","user_code":"AB-CD","expires_in":300}\n\n' +
            'event: polling\ndata: {"status":"waiting"}\n\n' +
            'event: done\ndata: {"email":"a@example.org","user_id":"u1","gateway_active":true}\n\n',
        ),
    );
    const codes: string[] = [];
    const done = await streamLogin((c) => codes.push(c.user_code));
    expect(calls.map((c) => `${c.method} ${c.url}`)).toEqual(["POST /api/v1/account/login"]);
    expect(codes).toEqual(["AB-CD"]);
    expect(done).toEqual({ email: "a@example.org", user_id: "u1", gateway_active: true });
  });

  it.each([
    ["a refused request, in the server's words", () => new Response('{"error":"login already in progress"}\n', { status: 409 }), "login already in progress"],
    ["a refused request without words", () => new Response("", { status: 502 }), "Login request failed: 502"],
    ["the error event", () => new Response('event: error\ndata: {"message":"could not fetch auth config from vossary"}\n\n'), "could not fetch auth config from vossary"],
    ["a refusal with the provider's reason", () => new Response('event: error\ndata: {"message":"access denied by user","description":"The user declined."}\n\n'), "access denied by user (The user declined.)"],
    // the login stream does not read an unterminated last block
    ["a stream that ends early", () => new Response('event: polling\ndata: {}\n\nevent: done\ndata: {"email":"x"}'), "Login stream ended without completion"],
  ])("fails on %s", async (_name, answer, message) => {
    installFetch(answer);
    await expect(streamLogin(() => undefined)).rejects.toThrow(new Error(message));
  });
});
