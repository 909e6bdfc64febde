// The analytics dashboard against a running server: every panel draws from
// the archive, a filter changes the charts and lands in the URL, the filters
// survive a reload, and the hour-of-week grid fits its panel.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { apiGet, launch, openPage, serverUrl } from "../lib.mjs";
import { PHONE } from "../layout.mjs";

const ROOT = serverUrl();
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const cardValue = (page, label) => page.locator(`[data-card="${label}"] .value`).innerText();
const analytics = (requests, name) =>
  requests.filter((r) => new URL(r.url).pathname.endsWith("/api/v1/analytics/" + name)).map((r) => new URL(r.url).searchParams);

async function waitForPanels(page) {
  await page.locator('[data-card="Sessions"] .value:not(.placeholder-bar)').waitFor({ timeout: 30_000 });
  await page.locator('[aria-label="Daily activity heatmap"]').waitFor({ timeout: 30_000 });
  await page.locator('[aria-label="Activity timeline"]').waitFor({ timeout: 30_000 });
}

/** The whole archive's range, so that every generated session counts. */
async function fullRange() {
  const stats = await apiGet(ROOT, "/stats");
  assert.ok(stats.earliest_session, "the archive under test must hold sessions");
  const from = stats.earliest_session.slice(0, 10);
  const to = new Date(Date.now() + 86_400_000).toISOString().slice(0, 10);
  return { from, to };
}

describe("dashboard", () => {
  it("draws every panel, follows a project and a day, and keeps them in the URL", async () => {
    const { from, to } = await fullRange();
    const { page, requests } = await openPage(browser, `${ROOT}/?from=${from}&to=${to}`);
    await waitForPanels(page);

    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    const first = analytics(requests, "summary")[0];
    assert.equal(first.get("timezone"), zone);
    assert.deepEqual([first.get("from"), first.get("to")], [from, to]);

    const total = Number((await cardValue(page, "Sessions")).replace(/\D/g, ""));
    assert.ok(total > 0, "the summary counts the archive's sessions");
    const busyDays = await page.locator('[aria-label="Daily activity heatmap"] rect[data-value]:not([data-value="0"])').count();
    assert.ok(busyDays > 0, "the heatmap marks active days");
    const bars = await page.locator('[aria-label="Activity timeline"] rect.bar').count();
    assert.ok(bars > 1);
    assert.ok((await page.locator('[aria-label="Projects"] li').count()) > 1, "several projects are drawn");

    // A project bar filters every panel and the list, and goes into the URL;
    // the timeline (drawn over the whole range) shrinks with it.
    const timelineSum = () =>
      page.$$eval('[aria-label="Activity timeline"] rect.bar', (rs) => rs.reduce((n, r) => n + Number(r.dataset.value), 0));
    const allActivity = await timelineSum();
    const projectButton = page.locator('[aria-label="Projects"] li button').nth(1);
    const project = await projectButton.locator(".name").getAttribute("title");
    const before = requests.length;
    await projectButton.click();
    await page.waitForFunction((p) => new URL(location.href).searchParams.get("project") === p, project);
    await page.waitForFunction(
      (t) => Number(document.querySelector('[data-card="Sessions"] .value')?.textContent?.replace(/\D/g, "")) < t,
      total,
    );
    await page.waitForFunction(
      (all) => {
        const rs = [...document.querySelectorAll('[aria-label="Activity timeline"] rect.bar')];
        const sum = rs.reduce((n, r) => n + Number(r.dataset.value), 0);
        return sum > 0 && sum < all;
      },
      allActivity,
    );
    const after = requests.slice(before);
    assert.equal(analytics(after, "summary").at(-1).get("project"), project);
    assert.equal(analytics(after, "activity").at(-1).get("project"), project);
    assert.equal(analytics(after, "projects").at(-1).get("project"), null, "the projects panel keeps every project");
    await page.locator('.chip[title="Clear project filter"]').click();
    await page.waitForFunction(() => !new URL(location.href).searchParams.has("project"));

    // A day in the heatmap narrows the summary to that day but not the heatmap.
    const cell = page.locator('[aria-label="Daily activity heatmap"] rect[data-value]:not([data-value="0"])').last();
    const day = await cell.getAttribute("data-date");
    const beforeDay = requests.length;
    await cell.click();
    await page.waitForFunction((d) => new URL(location.href).searchParams.get("day") === d, day);
    await page.locator('[data-card="Sessions"] .value:not(.placeholder-bar)').waitFor();
    const dayRequests = requests.slice(beforeDay);
    const summary = analytics(dayRequests, "summary").at(-1);
    assert.deepEqual([summary.get("from"), summary.get("to")], [day, day]);
    assert.equal(analytics(dayRequests, "heatmap").length, 0, "the heatmap keeps the whole range");
    // That day's busiest project, beside the day.
    const dayProject = page.locator('[aria-label="Projects"] li button').first();
    const dayProjectName = await dayProject.locator(".name").getAttribute("title");
    await dayProject.click();
    await page.waitForFunction((p) => new URL(location.href).searchParams.get("project") === p, dayProjectName);

    // The filters survive a reload from the URL.
    await page.reload();
    await waitForPanels(page);
    assert.ok(await page.locator('.chip[title="Clear date filter"]').isVisible());
    assert.ok(await page.locator(".chip", { hasText: dayProjectName }).isVisible());
    await page.locator('.chip[title="Clear all filters"]').click();
    await page.waitForFunction(() => !new URL(location.href).searchParams.has("day") && !new URL(location.href).searchParams.has("project"));
    await page.close();
  });

  it("shows every hour of the hour-of-week grid, however narrow its panel", async () => {
    const { from, to } = await fullRange();
    for (const viewport of [{ width: 1280, height: 800 }, PHONE]) {
      const { page } = await openPage(browser, `${ROOT}/?from=${from}&to=${to}`, { viewport });
      const grid = page.locator('svg[aria-label="Messages by hour of week"]');
      await grid.locator("rect.cell").first().waitFor({ timeout: 30_000 });
      await grid.scrollIntoViewIfNeeded();
      // The last hour of each day must be where a pointer can reach it: a
      // cell drawn beyond the drawing's box is cut off.
      const hidden = await grid.evaluate((svg) =>
        [...svg.querySelectorAll('rect.cell[data-hour="23"]')]
          .filter((cell) => {
            const r = cell.getBoundingClientRect();
            return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== cell;
          })
          .map((cell) => `day ${cell.dataset.dow}`),
      );
      assert.deepEqual(hidden, [], `at ${viewport.width}px`);
      await page.close();
    }
  });

  it("the granularity regroups the timeline", async () => {
    const { from, to } = await fullRange();
    const { page } = await openPage(browser, `${ROOT}/?from=${from}&to=${to}`);
    await waitForPanels(page);
    const days = await page.locator('[aria-label="Activity timeline"] rect.bar').count();
    await page.getByRole("group", { name: "Granularity" }).getByRole("button", { name: "Month" }).click();
    await page.waitForFunction(
      (n) => document.querySelectorAll('[aria-label="Activity timeline"] rect.bar').length < n,
      days,
    );
    assert.equal(new URL(page.url()).searchParams.get("granularity"), "month");
    await page.close();
  });
});
