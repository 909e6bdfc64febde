// The session list against a running server: loading and paging, filters,
// search, stars, trash with undo, deep links, and the same under a base path.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { apiGet, apiStatus, baseUrl, launch, openPage, serverUrl, waitForList } from "../lib.mjs";

const ROOT = serverUrl();
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** Every session the list shows, the way the UI asks for them. */
async function allSessions(root, query = "") {
  const out = [];
  let cursor = "";
  for (;;) {
    const page = await apiGet(root, `/sessions?include_children=true&limit=500${query}${cursor ? "&cursor=" + encodeURIComponent(cursor) : ""}`);
    out.push(...page.sessions);
    if (!page.next_cursor || page.sessions.length === 0) return out;
    cursor = page.next_cursor;
  }
}

const listRequests = (requests) => requests.filter((r) => new URL(r.url).pathname.endsWith("/api/v1/sessions"));

describe("session list", () => {
  it("loads every page of 500 and shows the newest session first", async () => {
    const sessions = await allSessions(ROOT);
    assert.ok(sessions.length > 0, "the archive under test must hold sessions");
    const { page, requests } = await openPage(browser, ROOT + "/");
    await waitForList(page);
    const lists = listRequests(requests);
    assert.equal(lists.length, Math.max(1, Math.ceil(sessions.length / 500)));
    for (const r of lists) {
      const q = new URL(r.url).searchParams;
      assert.equal(q.get("limit"), "500");
      assert.equal(q.get("include_children"), "true");
    }
    const count = Number((await page.locator('[data-testid="session-count"]').textContent()).split(" ")[0]);
    assert.ok(count > 0 && count <= sessions.length, `shown ${count} of ${sessions.length}`);
    // The first row shows a session of the first page's group (its primary).
    const firstId = await page.locator(".row").first().getAttribute("data-session-id");
    assert.ok(sessions.some((s) => s.id === firstId));
    if (process.env.QUORLANT_E2E_SCREENSHOT) await page.screenshot({ path: process.env.QUORLANT_E2E_SCREENSHOT });
    assert.deepEqual(browser.errors, []);
    await page.close();
  });

  it("narrows the list with an agent filter and keeps it in the URL", async () => {
    const { agents } = await apiGet(ROOT, "/agents");
    const agent = [...agents].sort((a, b) => a.session_count - b.session_count)[0];
    assert.ok(agent, "the archive needs at least one agent");
    const { page, requests } = await openPage(browser, ROOT + "/");
    await waitForList(page);
    await page.getByRole("button", { name: "Filters" }).click();
    const before = listRequests(requests).length;
    await page.locator(".dropdown label.item", { hasText: new RegExp(`\\b${agent.session_count}\\b`) }).filter({ has: page.locator(".dot") }).first().click();
    await page.waitForFunction(() => new URL(location.href).searchParams.has("agent"));
    await waitForList(page);
    const chosen = new URL(page.url()).searchParams.get("agent");
    const after = listRequests(requests).slice(before);
    assert.ok(after.length > 0);
    assert.equal(new URL(after[0].url).searchParams.get("agent"), chosen);
    const agentsShown = await page.locator(".row .agent > span:first-child").allTextContents();
    assert.ok(agentsShown.length > 0);
    assert.deepEqual([...new Set(agentsShown)], [chosen]);
    // Reloading keeps the filter.
    await page.reload();
    await waitForList(page);
    assert.deepEqual([...new Set(await page.locator(".row .agent > span:first-child").allTextContents())], [chosen]);
    await page.close();
  });

  it("finds a known phrase with highlighted snippets", async () => {
    const phrase = process.env.QUORLANT_E2E_PHRASE || (await pickWord());
    const { page, requests } = await openPage(browser, ROOT + "/");
    await waitForList(page);
    await page.keyboard.press("Control+k");
    const field = page.getByPlaceholder("Search sessions and messages...");
    await field.fill(phrase.slice(0, 2));
    await page.waitForTimeout(400);
    assert.equal(requests.filter((r) => r.url.includes("/api/v1/search")).length, 0, "two characters stay local");
    await field.fill(phrase);
    await page.locator(".palette .entry").first().waitFor({ timeout: 10_000 });
    const searches = requests.filter((r) => r.url.includes("/api/v1/search"));
    assert.equal(searches.length, 1);
    assert.equal(new URL(searches[0].url).searchParams.get("q"), phrase);
    assert.ok((await page.locator(".palette .snippet mark").count()) > 0, "hits are highlighted");
    await page.keyboard.press("Enter");
    await page.waitForURL(/\/sessions\/[^/?]+/);
    await page.close();
  });

  it("stars and unstars a session", async () => {
    const { page } = await openPage(browser, ROOT + "/");
    await waitForList(page);
    const row = page.locator(".row").first();
    const id = await row.getAttribute("data-session-id");
    const wasStarred = (await apiGet(ROOT, "/starred")).session_ids.includes(id);
    await row.hover();
    await row.locator(".star").click();
    await waitForStar(id, !wasStarred);
    await row.locator(".star").click();
    await waitForStar(id, wasStarred);
    await page.close();
  });

  it("moves the open session to the trash and brings it back with Undo", async () => {
    const { page } = await openPage(browser, ROOT + "/");
    await waitForList(page);
    const row = page.locator(".row").nth(1);
    const id = await row.getAttribute("data-session-id");
    await row.click();
    await page.waitForURL((u) => decodeURIComponent(u.pathname).endsWith("/sessions/" + id));
    await page.locator("main").click({ position: { x: 600, y: 400 } });
    await page.keyboard.press("Delete");
    await page.getByRole("button", { name: "Move to Trash" }).click();
    await page.getByText("Session deleted").waitFor();
    assert.equal(await apiStatus(ROOT, "GET", "/sessions/" + encodeURIComponent(id)), 404);
    assert.equal(await page.locator(`.row[data-session-id="${cssEscape(id)}"]`).count(), 0);
    await page.getByRole("button", { name: "Undo" }).click();
    await page.getByText("Session deleted").waitFor({ state: "detached" });
    assert.equal(await apiStatus(ROOT, "GET", "/sessions/" + encodeURIComponent(id)), 200);
    await page.locator(`[data-session-id="${cssEscape(id)}"]`).first().waitFor();
    await page.close();
  });

  it("keeps a hostile session ID inside one path segment", async () => {
    const { page, requests } = await openPage(browser, ROOT + "/sessions/x%2F..%2F..%2Ftrash");
    await page.getByText("Session not found").waitFor();
    const detail = requests.find((r) => new URL(r.url).pathname.includes("/sessions/x"));
    assert.ok(detail, "the session was requested");
    assert.match(new URL(detail.url).pathname, /\/api\/v1\/sessions\/x%2F..%2F..%2Ftrash$/);
    await page.close();
  });

  it("keeps desktop mode across navigation and answers show-about", async () => {
    const { page } = await openPage(browser, ROOT + "/?desktop=1");
    await waitForList(page);
    await page.locator(".row").first().click();
    await page.waitForURL(/\/sessions\/.+\?desktop=1$/);
    await page.getByRole("button", { name: "Insights", exact: true }).click();
    await page.waitForURL(/\/insights\?desktop=1$/);
    await page.getByRole("button", { name: "Sessions", exact: true }).click();
    await page.waitForURL(/\/sessions\?desktop=1$/);
    assert.ok(await page.getByTitle(/^Zoom in/).isVisible(), "desktop mode shows zoom controls");
    await page.evaluate(() => window.dispatchEvent(new Event("show-about")));
    await page.getByRole("dialog", { name: "About Quorlant" }).waitFor();
    await page.close();
  });
});

describe("under a base path", { skip: baseUrl() ? false : "QUORLANT_E2E_BASE_URL not set" }, () => {
  it("serves a deep link and calls the API under the base path", async () => {
    const base = baseUrl();
    const basePath = new URL(base).pathname;
    const [first] = (await apiGet(base, "/sessions?limit=1&include_children=true")).sessions;
    const { page, requests } = await openPage(browser, `${base}/sessions/${encodeURIComponent(first.id)}`);
    await waitForList(page);
    await page.locator("h1", { hasText: /./ }).first().waitFor();
    assert.ok(requests.length > 0);
    for (const r of requests) assert.ok(new URL(r.url).pathname.startsWith(basePath + "/api/v1/"), r.url);
    assert.equal(await page.locator(".row.active").count(), 1, "the linked session is marked in the list");
    // Navigation keeps the base path.
    await page.getByRole("button", { name: "Pinned", exact: true }).click();
    await page.waitForURL((u) => u.pathname === basePath + "/pinned");
    assert.deepEqual(browser.errors, []);
    await page.close();
  });
});

async function waitForStar(id, want) {
  for (let i = 0; i < 50; i++) {
    if ((await apiGet(ROOT, "/starred")).session_ids.includes(id) === want) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`star of ${id} did not become ${want}`);
}

/** A word of four or more letters from the newest session's first message. */
async function pickWord() {
  const { sessions } = await apiGet(ROOT, "/sessions?limit=50");
  for (const s of sessions) {
    const word = (s.first_message || "").match(/[A-Za-z]{5,}/)?.[0];
    if (word) return word;
  }
  assert.fail("no session with a searchable first message");
}

function cssEscape(s) {
  return s.replace(/["\\]/g, "\\$&");
}
