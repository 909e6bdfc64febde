import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeDocument, installFetch, installStorage, jsonResponse, type MemoryStorage } from "../testing/fakes";
import { settings } from "./settings.svelte";

describe("settings state", () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = installStorage();
    vi.stubGlobal("document", fakeDocument(null));
    settings.error = null;
    settings.needsAuth = false;
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each<[string, () => Response, boolean, string | null]>([
    ["a refused token", () => new Response("Unauthorized", { status: 401 }), true, null],
    ["a remote refusal", () => new Response("Forbidden", { status: 403 }), true, null],
    ["a server failure, in its words", () => jsonResponse({ error: "internal error" }, 500), false, "internal error"],
    ["a failure without words", () => new Response("", { status: 502 }), false, "Failed to load settings"],
    ["no answer at all", () => Promise.reject(new TypeError("Failed to fetch")) as never, false, "Failed to fetch"],
  ])("loading: %s", async (_name, answer, needsAuth, error) => {
    installFetch(answer);
    await settings.load();
    expect([settings.needsAuth, settings.error, settings.loading]).toEqual([needsAuth, error, false]);
  });

  it("keeps the token the page's own server hands out, and no remote server's", async () => {
    installFetch(() => jsonResponse({ remote_access: true, auth_token: "tok-local", host: "0.0.0.0", port: 8080 }));
    await settings.load();
    expect(storage.getItem("quorlant-auth-token")).toBe("tok-local");
    expect([settings.remoteAccess, settings.host, settings.port]).toEqual([true, "0.0.0.0", 8080]);

    storage.clear();
    storage.setItem("quorlant-server-url", "http://remote:8080");
    await settings.load();
    expect(storage.getItem("quorlant-auth-token")).toBeNull();
    expect(storage.getItem("quorlant-auth-token::http://remote:8080")).toBeNull();
  });

  it("a failed save says why and keeps the last values", async () => {
    installFetch(() => jsonResponse({ remote_access: false, port: 3815 }));
    await settings.load();
    installFetch(() => jsonResponse({ error: "settings cannot be modified in read-only mode" }, 501));
    await settings.save({ remote_access: true });
    expect([settings.error, settings.remoteAccess, settings.saving]).toEqual([
      "settings cannot be modified in read-only mode",
      false,
      false,
    ]);
  });
});
