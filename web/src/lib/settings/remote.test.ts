import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeDocument, installStorage, jsonResponse, type MemoryStorage } from "../testing/fakes";
import { apiBase, authToken } from "../api/client";
import { connectRemote, forgetServer, listenAddress, serverUrlProblem, testConnection } from "./remote";

describe("serverUrlProblem", () => {
  it.each([
    ["http://192.168.1.20:8080", null],
    ["https://archive.example.org/quorlant/", null],
    ["", "Enter the server's URL."],
    ["   ", "Enter the server's URL."],
    ["192.168.1.20:8080", "Enter a full URL, such as http://192.168.1.20:8080."],
    ["localhost:8080", "The URL must begin with http:// or https://."],
    ["javascript:alert(1)", "The URL must begin with http:// or https://."],
    ["http://host:8080/?x=1", "The URL must not carry a query or a fragment."],
  ])("%j", (url, want) => {
    expect(serverUrlProblem(url)).toBe(want);
  });
});

describe("testConnection", () => {
  type Answer = () => Response | Promise<Response>;
  const reject = (e: unknown): Answer => () => Promise.reject(e);
  it.each<[string, Answer, boolean, string]>([
    ["version", () => jsonResponse({ version: "1.4.2", commit: "abc" }), true, "Connected (v1.4.2)"],
    ["version with its v", () => jsonResponse({ version: "v0.1.0", commit: "abc" }), true, "Connected (v0.1.0)"],
    ["no version", () => jsonResponse({}), true, "Connected (vunknown)"],
    ["not JSON", () => new Response("<html>", { status: 200 }), true, "Connected (vunknown)"],
    ["refused token", () => new Response("Unauthorized", { status: 401 }), false, "Server returned 401"],
    ["network failure", reject(new TypeError("Failed to fetch")), false, "Failed to fetch"],
    ["failure without words", reject(new Error("")), false, "Connection failed"],
  ])("%s", async (_name, answer, ok, message) => {
    const fetchFn = vi.fn(answer);
    expect(await testConnection("http://h:1", "", fetchFn as unknown as typeof fetch)).toEqual({ ok, message });
  });

  it("asks the typed server itself, with the typed token only when there is one", async () => {
    const seen: [string, Record<string, string>][] = [];
    const fetchFn = (async (url: string, init: RequestInit) => {
      seen.push([url, init.headers as Record<string, string>]);
      return jsonResponse({ version: "1" });
    }) as unknown as typeof fetch;
    await testConnection(" http://10.0.0.5:8080// ", " secret ", fetchFn);
    await testConnection("http://10.0.0.5:8080", "   ", fetchFn);
    expect(seen).toEqual([
      ["http://10.0.0.5:8080/api/v1/version", { Authorization: "Bearer secret" }],
      ["http://10.0.0.5:8080/api/v1/version", {}],
    ]);
  });
});

describe("connecting and disconnecting", () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = installStorage();
    vi.stubGlobal("document", fakeDocument(null));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("keeps the URL without trailing slashes and the token under that URL's key", () => {
    storage.setItem("quorlant-auth-token", "local-secret");
    connectRemote("http://10.0.0.5:8080/ ", " remote-secret ");
    expect(storage.getItem("quorlant-server-url")).toBe("http://10.0.0.5:8080");
    expect(storage.getItem("quorlant-auth-token::http://10.0.0.5:8080")).toBe("remote-secret");
    expect(apiBase()).toBe("http://10.0.0.5:8080/api/v1");
    expect(authToken()).toBe("remote-secret");

    forgetServer();
    expect(storage.getItem("quorlant-server-url")).toBeNull();
    expect(storage.getItem("quorlant-auth-token::http://10.0.0.5:8080")).toBeNull();
    // the page's own server and its token are as they were
    expect(apiBase()).toBe("/api/v1");
    expect(authToken()).toBe("local-secret");
  });

  it("resetting the page's own server forgets its token", () => {
    storage.setItem("quorlant-auth-token", "wrong");
    forgetServer();
    expect(authToken()).toBe("");
    expect(storage.length).toBe(0);
  });

  it("an empty token forgets one stored earlier for the same server", () => {
    storage.setItem("quorlant-auth-token::http://h:1", "old");
    connectRemote("http://h:1", "  ");
    expect(storage.getItem("quorlant-auth-token::http://h:1")).toBeNull();
    expect(authToken()).toBe("");
  });
});

describe("listenAddress", () => {
  it.each([
    ["127.0.0.1", 8080, "http://127.0.0.1:8080"],
    ["my-host.local", 3815, "http://my-host.local:3815"],
    // an IPv6 literal needs brackets, or the port reads as part of the address
    ["::1", 3815, "http://[::1]:3815"],
  ])("%s", (host, port, want) => {
    expect(listenAddress(host, port)).toBe(want);
  });
});
