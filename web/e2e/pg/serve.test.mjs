// The web UI over `quorlant pg serve`: the same pages read the shared
// PostgreSQL mirror (scripts/e2e-pg.sh pushes the viewer's fixed sessions
// and a small corpus, then serves them read-only). The list, a transcript,
// search and the dashboard render without a console error; a write shows
// the server's read-only answer.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { apiGet, apiStatus, launch, serverUrl, waitForList } from "../lib.mjs";
import { DEMO_PHRASE, VIEWER } from "../transcripts.mjs";

const ROOT = serverUrl();
const SHOTS = process.env.QUORLANT_E2E_SHOTS;
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** A page that keeps every console error and failed API answer it meets. */
async function open(url) {
  const page = await browser.context.newPage();
  const consoleErrors = [];
  const failed = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("response", (r) => {
    if (r.url().includes("/api/v1/") && r.status() >= 400) failed.push(`${r.status()} ${r.request().method()} ${r.url()}`);
  });
  await page.goto(url);
  return { page, consoleErrors, failed };
}

/**
 * What a transcript page may meet beyond a clean read: the demo session's
 * planted inline handler, which the page's security policy blocks.
 */
const TRANSCRIPT_NOISE = {
  failed: /^$/,
  console: /violates the following Content Security Policy directive/,
};

function expectClean({ failed, consoleErrors }, noise) {
  assert.deepEqual(failed.filter((f) => !noise?.failed.test(f)), []);
  assert.deepEqual(consoleErrors.filter((e) => !noise?.console.test(e)), []);
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}.png` });
}

describe("pg serve", () => {
  it("says it is read-only and refuses writes with 501", async () => {
    const version = await apiGet(ROOT, "/version");
    assert.equal(version.read_only, true);
    assert.equal(await apiStatus(ROOT, "PUT", `/sessions/${VIEWER.demo}/star`), 501);
    assert.equal(await apiStatus(ROOT, "POST", "/resync"), 501);
  });

  it("lists the pushed sessions", async () => {
    const { sessions } = await apiGet(ROOT, "/sessions?include_children=true&limit=500");
    assert.ok(sessions.length > 1, "the mirror holds the pushed sessions");
    assert.ok(sessions.every((s) => s.machine === "e2e-laptop"), "every row names the pushing machine");
    const { page, consoleErrors, failed } = await open(ROOT + "/");
    await waitForList(page);
    const count = Number((await page.locator('[data-testid="session-count"]').textContent()).split(" ")[0]);
    assert.ok(count > 0, `the list shows ${count} sessions`);
    const shown = await page.locator(".row").first().getAttribute("data-session-id");
    assert.ok(sessions.some((s) => s.id === shown));
    await shot(page, "list");
    expectClean({ failed, consoleErrors });
    await page.close();
  });

  it("opens a transcript", async () => {
    const { page, consoleErrors, failed } = await open(`${ROOT}/sessions/${VIEWER.demo}`);
    await page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
    await page.locator(".msg-row").first().waitFor();
    assert.ok(await page.getByText(DEMO_PHRASE).first().isVisible(), "the first prompt is shown");
    assert.ok((await page.locator(".msg-row").count()) > 3);
    await shot(page, "transcript");
    expectClean({ failed, consoleErrors }, TRANSCRIPT_NOISE);
    await page.close();
  });

  it("finds a phrase and opens its session", async () => {
    const { page, consoleErrors, failed } = await open(ROOT + "/");
    await waitForList(page);
    await page.keyboard.press("Control+k");
    await page.getByPlaceholder("Search sessions and messages...").fill(DEMO_PHRASE);
    await page.locator(".palette .entry").first().waitFor({ timeout: 15_000 });
    // The mirror matches substrings and sends its snippets unmarked.
    assert.match(await page.locator(".palette .entry").first().innerText(), new RegExp(DEMO_PHRASE, "i"));
    await shot(page, "search");
    await page.keyboard.press("Enter");
    await page.waitForURL(/\/sessions\/[^/?]+/);
    await page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
    expectClean({ failed, consoleErrors }, TRANSCRIPT_NOISE);
    await page.close();
  });

  it("draws the dashboard", async () => {
    const stats = await apiGet(ROOT, "/stats?include_one_shot=true");
    assert.ok(stats.earliest_session, "the mirror holds sessions");
    const from = stats.earliest_session.slice(0, 10);
    const to = new Date(Date.now() + 86_400_000).toISOString().slice(0, 10);
    const { page, consoleErrors, failed } = await open(`${ROOT}/?from=${from}&to=${to}`);
    await page.locator('[data-card="Sessions"] .value:not(.placeholder-bar)').waitFor({ timeout: 30_000 });
    await page.locator('[aria-label="Daily activity heatmap"]').waitFor({ timeout: 30_000 });
    await page.locator('[aria-label="Activity timeline"]').waitFor({ timeout: 30_000 });
    const sessions = Number((await page.locator('[data-card="Sessions"] .value').innerText()).replace(/[^0-9]/g, ""));
    assert.ok(sessions > 0, "the sessions card counts the mirror's sessions");
    assert.ok((await page.locator('[aria-label="Activity timeline"] rect.bar').count()) > 0);
    await shot(page, "dashboard");
    expectClean({ failed, consoleErrors });
    await page.close();
  });

  it("a star does not stick: the server refuses it", async () => {
    const { page, consoleErrors, failed } = await open(ROOT + "/");
    await waitForList(page);
    const row = page.locator(".row").first();
    await row.hover();
    const refused = page.waitForResponse((r) => r.request().method() === "PUT" && r.url().endsWith("/star"));
    await row.locator(".star").click();
    assert.equal((await refused).status(), 501);
    assert.deepEqual(await (await refused).json(), { error: "not available in remote mode" });
    // The list reads the stars again and shows the session unstarred.
    await row.locator('.star[aria-label="Star session"]').waitFor({ timeout: 10_000 });
    assert.equal(await row.locator(".star.on").count(), 0);
    await shot(page, "star-refused");
    assert.deepEqual(failed.map((f) => f.replace(/ http.*\/api\/v1/, " ")), [
      `501 PUT /sessions/${await row.getAttribute("data-session-id")}/star`,
    ]);
    // The browser notes the refused request; nothing else.
    assert.ok(consoleErrors.every((e) => /status of 501/.test(e)), consoleErrors.join("\n"));
    assert.equal(consoleErrors.length, 1, consoleErrors.join("\n"));
    await page.close();
  });
});
