// Every route of the UI against a real server: each renders its page (no
// placeholder, no raw error JSON) without a single console error or uncaught
// exception, and on a 390x844 phone without a control beyond the screen's
// edge or a page that scrolls sideways.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { apiGet, launch, openPage, serverUrl } from "../lib.mjs";
import { PHONE, offscreenControls } from "../layout.mjs";

const ROOT = serverUrl();
const MOCK = process.env.QUORLANT_E2E_MOCK_HOOKS === "1";
let browser;

// A session of the generated corpus: the viewer's demo session holds
// deliberately hostile HTML, whose blocked inline handler the browser reports
// as a policy violation, which is the viewer's own test to judge.
const sessionId = MOCK
  ? null
  : ((await apiGet(ROOT, "/sessions?limit=50")).sessions.find((s) => !/viewer/.test(s.id)) ??
      (await apiGet(ROOT, "/sessions?limit=1")).sessions[0]).id;

const ROUTES = [
  ["sessions", "/sessions"],
  ["a session", () => `/sessions/${encodeURIComponent(sessionId)}`],
  ["insights", "/insights"],
  ["pinned", "/pinned"],
  ["trash", "/trash"],
  ["settings", "/settings"],
  ["artifacts", "/artifacts"],
  ["config", "/config"],
];

before(async () => {
  if (!MOCK) browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** Opens a route, records console errors and uncaught exceptions, and waits for its loads to settle. */
async function visit(path, viewport) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.on("pageerror", (e) => errors.push(`exception: ${e.message}`));
  if (process.env.QUORLANT_E2E_TOKEN) {
    await page.addInitScript((t) => localStorage.setItem("quorlant-auth-token", t), process.env.QUORLANT_E2E_TOKEN);
  }
  await page.goto(ROOT + path);
  await page.locator("section.content").waitFor();
  if (path.startsWith("/sessions/")) {
    await page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
  }
  // Pages load in steps (lists, then details); give them time to finish.
  await page.waitForTimeout(2_000);
  return { page, errors };
}

describe("every route", { skip: MOCK && "the mock server answers several endpoints with 501 Not Implemented" }, () => {
  for (const [name, path] of ROUTES) {
    it(`${name} renders without console errors`, async () => {
      const { page, errors } = await visit(typeof path === "function" ? path() : path);
      const text = await page.locator("section.content").innerText();
      assert.ok(text.trim().length > 0, "the page shows something");
      assert.doesNotMatch(text, /not part of this build yet/);
      assert.doesNotMatch(text, /\{"error"/);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  for (const [name, path] of ROUTES) {
    it(`${name} keeps every control on a 390-pixel-wide screen`, async () => {
      const { page, errors } = await visit(typeof path === "function" ? path() : path, PHONE);
      assert.deepEqual(await offscreenControls(page), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
