// The UI on a 390x844 phone: the open session's header keeps every control on
// the screen and opens its menus inside it, the page header and status bar
// fit, the sidebar is an overlay over a backdrop with the page navigation, and
// the inline subagent bar and the insights page keep their text readable.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serverUrl } from "../lib.mjs";
import { PHONE, boxOf, demoSessionId, offscreenControls, shotsDir } from "../layout.mjs";

const ROOT = serverUrl();
const SHOTS = shotsDir();
const sessionId = await demoSessionId(ROOT);
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function openSession() {
  const { page } = await openPage(browser, `${ROOT}/sessions/${encodeURIComponent(sessionId)}`, { viewport: PHONE });
  await page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
  await page.locator(".msg-row").first().waitFor();
  return page;
}

const HEADER = '[data-testid="session-header"]';

describe("a session on a 390x844 phone", () => {
  it("shows every control of the session header inside the screen", async () => {
    const page = await openSession();
    await page.screenshot({ path: `${SHOTS}/session-390.png` });
    const header = page.locator(HEADER);
    // The controls a phone user needs are all shown, not hidden away.
    for (const title of [
      "Toggle sort order (o)",
      "Filter block types",
      "Copy link to session",
      "Activity minimap",
      "Find in session (/)",
      "Session actions",
    ]) {
      assert.ok(await header.getByTitle(title, { exact: true }).isVisible(), `${title} is shown`);
    }
    assert.ok(await header.getByRole("link", { name: "Sessions" }).isVisible());
    assert.ok(await header.locator("button.id").isVisible(), "the ID button is shown");
    assert.ok(await header.locator("h1.name").isVisible(), "the session's name is shown");
    assert.deepEqual(await offscreenControls(page, HEADER), []);
    assert.deepEqual(await offscreenControls(page, "header.header, footer.status"), []);
    // The name's row leaves it room to be read, however short the name is.
    const crumbs = await boxOf(page, `${HEADER} .crumbs`);
    assert.ok(crumbs.right - crumbs.left >= 150, `the name keeps room to be read (${crumbs.right - crumbs.left}px)`);
    await page.close();
  });

  it("keeps the subagent bar's parts apart from its link and inside its box", async () => {
    const page = await openSession();
    const bar = page.locator('.msg-row .tool[data-tool="Task"] .subagent .bar').first();
    await bar.scrollIntoViewIfNeeded({ timeout: 30_000 });
    const clash = await bar.evaluate((el) => {
      const box = el.closest(".subagent").getBoundingClientRect();
      const link = el.querySelector("a.open").getBoundingClientRect();
      const out = [];
      for (const part of el.querySelectorAll(".disclosure > span")) {
        const r = part.getBoundingClientRect();
        const name = part.textContent.trim() || part.className;
        if (r.right > box.right + 1) out.push(`"${name}" reaches past the box (${r.right} > ${box.right})`);
        const overlaps = r.left < link.right && link.left < r.right && r.top < link.bottom && link.top < r.bottom;
        if (overlaps) out.push(`"${name}" lies under the link`);
      }
      return out;
    });
    await page.screenshot({ path: `${SHOTS}/subagent-bar-390.png` });
    assert.deepEqual(clash, []);
    await page.close();
  });

  it("opens each header menu inside the screen and its tools work", async () => {
    const page = await openSession();
    const header = page.locator(HEADER);
    const menus = [
      [header.getByTitle("Filter block types", { exact: true }), "Block Visibility"],
      [header.getByTitle("Session actions", { exact: true }), "Export session"],
    ];
    const resume = header.locator(".resume-group > button");
    if (await resume.count()) menus.unshift([resume, "Copy directory path"]);
    for (const [button, item] of menus) {
      await button.click();
      const menu = header.locator('[role="menu"]');
      await menu.waitFor();
      assert.ok(await menu.getByText(item).first().isVisible(), `menu with "${item}" is open`);
      assert.deepEqual(await offscreenControls(page, HEADER), [], `menu with "${item}"`);
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
    }

    await header.getByTitle("Find in session (/)", { exact: true }).click();
    const field = page.getByLabel("Search query");
    await field.waitFor();
    await header.getByTitle("Activity minimap", { exact: true }).click();
    await page.locator('[data-testid="activity-minimap"]').waitFor();
    assert.deepEqual(await offscreenControls(page, ".transcript"), []);
    const minimap = await boxOf(page, '[data-testid="activity-minimap"]');
    assert.ok(minimap.left >= 0 && minimap.right <= PHONE.width, `minimap ${minimap.left}..${minimap.right}`);
    await page.screenshot({ path: `${SHOTS}/session-390-find-minimap.png` });
    await page.close();
  });
});

describe("other pages on a 390x844 phone", () => {
  it("gives the insights page's content the width of the screen", async () => {
    const { page } = await openPage(browser, `${ROOT}/insights`, { viewport: PHONE });
    await page.locator(".insights .right").waitFor();
    const right = await boxOf(page, ".insights .right");
    assert.ok(right.right - right.left >= PHONE.width - 40, `the content is ${right.right - right.left}px wide`);
    assert.deepEqual(await offscreenControls(page, ".insights"), []);
    await page.screenshot({ path: `${SHOTS}/insights-390.png` });
    await page.close();
  });
});

describe("the sidebar on a 390x844 phone", () => {
  const aside = "aside.sidebar.mobile";
  const backdrop = ".overlay-backdrop";

  it("starts closed, opens over a backdrop with the navigation, and a tap on the backdrop closes it", async () => {
    const { page } = await openPage(browser, `${ROOT}/sessions`, { viewport: PHONE });
    await page.locator("header.header").waitFor();
    assert.equal(await page.locator(aside).count(), 0, "closed on a narrow viewport");
    await page.getByTitle("Toggle sidebar (b)").click();
    await page.locator(aside).waitFor();
    assert.ok(await page.locator(backdrop).isVisible());
    assert.deepEqual(
      await page.locator(`${aside} .mobile-nav button`).allInnerTexts(),
      ["Sessions", "Pinned", "Insights", "Trash", "Artifacts", "Config"],
    );
    const box = await boxOf(page, aside);
    assert.ok(box.left >= 0 && box.right < PHONE.width, `the overlay leaves some backdrop to tap (${box.right})`);
    await page.locator(".row").first().waitFor({ timeout: 30_000 });
    assert.deepEqual(await offscreenControls(page, aside), []);
    await page.screenshot({ path: `${SHOTS}/sidebar-390.png` });

    // A tap beside the overlay lands on the backdrop.
    await page.mouse.click(PHONE.width - 10, PHONE.height / 2);
    await page.locator(aside).waitFor({ state: "detached" });
    assert.equal(await page.locator(backdrop).count(), 0);
    await page.close();
  });

  it("closes when a session is opened from it", async () => {
    const { page } = await openPage(browser, `${ROOT}/sessions`, { viewport: PHONE });
    await page.getByTitle("Toggle sidebar (b)").click();
    await page.locator(`${aside} .row`).first().click();
    await page.locator(HEADER).waitFor({ timeout: 30_000 });
    assert.equal(await page.locator(aside).count(), 0);
    assert.match(new URL(page.url()).pathname, /^\/sessions\/.+/);
    await page.close();
  });

  it("another page from its navigation closes it; the sidebar button there brings back the sessions with it open", async () => {
    const { page } = await openPage(browser, `${ROOT}/sessions`, { viewport: PHONE });
    await page.getByTitle("Toggle sidebar (b)").click();
    await page.locator(`${aside} .mobile-nav`).getByRole("button", { name: "Trash" }).click();
    await page.waitForURL(/\/trash$/);
    assert.equal(await page.locator(aside).count(), 0);
    assert.equal(await page.locator(backdrop).count(), 0);

    await page.getByTitle("Toggle sidebar (b)").click();
    await page.waitForURL(/\/sessions$/);
    await page.locator(aside).waitFor();
    assert.ok(await page.locator(backdrop).isVisible());

    // "Sessions" keeps it open: the list is what the user came for.
    await page.locator(`${aside} .mobile-nav`).getByRole("button", { name: "Sessions" }).click();
    assert.ok(await page.locator(aside).isVisible());
    await page.close();
  });
});
