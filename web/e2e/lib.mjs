// Shared helpers of the browser tests: the system's chromium through
// playwright-core (no browser download), and small API helpers.
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

/** Launches headless chromium with a fresh, empty profile. */
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "quorlant-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const errors = [];
  context.on("weberror", (e) => errors.push(String(e.error())));
  return {
    context,
    errors,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The value after `--name` on the command line, else `fallback`. */
export function flag(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(name);
  return i === -1 ? fallback : args[i + 1];
}

/** The server under test: QUORLANT_E2E_URL (set by run.mjs). */
export function serverUrl() {
  const url = process.env.QUORLANT_E2E_URL;
  if (!url) throw new Error("QUORLANT_E2E_URL is not set; run the suite through e2e/run.mjs");
  return url.replace(/\/+$/, "");
}

/** The same server under a base path, when one is configured. */
export function baseUrl() {
  const url = process.env.QUORLANT_E2E_BASE_URL;
  return url ? url.replace(/\/+$/, "") : null;
}

function headers() {
  const token = process.env.QUORLANT_E2E_TOKEN;
  return token ? { Authorization: `Bearer ${token}` } : {};
}

export async function apiGet(root, path) {
  const res = await fetch(root + "/api/v1" + path, { headers: headers() });
  if (!res.ok) throw new Error(`GET ${path}: ${res.status}`);
  return res.json();
}

/**
 * Sends a request (with an optional JSON body) and answers its status. It
 * names the page's origin, as a browser does: the server refuses changes
 * from anywhere else.
 */
export async function apiStatus(root, method, path, body) {
  const init = { method, headers: { ...headers(), Origin: new URL(root).origin } };
  if (body !== undefined) {
    init.headers = { ...init.headers, "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(root + "/api/v1" + path, init);
  await res.arrayBuffer();
  return res.status;
}

/** Opens a page that records the API requests it makes; `viewport` sizes it before it loads. */
export async function openPage(browser, url, { viewport } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const requests = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/v1/")) requests.push({ method: r.method(), url: r.url() });
  });
  if (process.env.QUORLANT_E2E_TOKEN) {
    await page.addInitScript((t) => localStorage.setItem("quorlant-auth-token", t), process.env.QUORLANT_E2E_TOKEN);
  }
  await page.goto(url);
  return { page, requests };
}

/** Waits until the list has finished loading every page. */
export async function waitForList(page) {
  await page.locator('[data-testid="session-count"]').waitFor();
  await page.waitForFunction(() => !document.querySelector(".list-head .loading"), null, { timeout: 60_000 });
  await page.locator(".row").first().waitFor();
}
