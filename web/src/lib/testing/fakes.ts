// Small stand-ins for browser globals in unit tests.
import { vi } from "vitest";

export class MemoryStorage implements Storage {
  private m = new Map<string, string>();
  get length() {
    return this.m.size;
  }
  clear() {
    this.m.clear();
  }
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  key(i: number) {
    return [...this.m.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
  setItem(k: string, v: string) {
    this.m.set(k, String(v));
  }
}

export function installStorage(): MemoryStorage {
  const s = new MemoryStorage();
  vi.stubGlobal("localStorage", s);
  return s;
}

/** A document whose only feature is an optional base element. */
export function fakeDocument(baseHref: string | null): Document {
  return {
    querySelector: (sel: string) =>
      sel === "base" && baseHref !== null ? { getAttribute: (a: string) => (a === "href" ? baseHref : null) } : null,
  } as unknown as Document;
}

export interface Recorded {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | undefined;
}

/** Stubs fetch; the handler answers each request. */
export function installFetch(handler: (r: Recorded) => Response | Promise<Response>): Recorded[] {
  const calls: Recorded[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    const r: Recorded = {
      url,
      method: init.method ?? "GET",
      headers: (init.headers as Record<string, string>) ?? {},
      body: init.body as string | undefined,
    };
    calls.push(r);
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    return handler(r);
  });
  return calls;
}

export function jsonResponse(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}
