// Themes, fonts, zoom and the shortcuts dialog in the browser: the pre-paint
// script and the bundle agree on dark variants, the desktop shell's theme
// message counts only from the page's own origin, the colour mode follows the
// system without a reload, fonts come from the server itself, and desktop mode
// zooms and keeps the level.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, serverUrl } from "../lib.mjs";
import { demoSessionId, shotsDir } from "../layout.mjs";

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

const rootVar = (page, name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));

async function openSession(query = "") {
  const opened = await openPage(browser, `${ROOT}/sessions/${encodeURIComponent(sessionId)}${query}`);
  await opened.page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
  return opened;
}

/** Stores a value and reloads, so the next load starts from it. */
async function reloadWith(page, entries) {
  await page.evaluate((e) => {
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v);
  }, entries);
  await page.reload();
}

describe("themes", () => {
  it("the pre-paint script alone marks dark variants and sets the font before the bundle runs", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${ROOT}/settings`);
    // Without the bundle only fouc.js and the page remain.
    await page.route(/\/assets\/index-[^/]*\.js$/, (r) => r.abort());
    for (const [pref, dark] of [
      [{ themeId: "catppuccin", variantIndex: 2 }, true],
      [{ themeId: "nord", variantIndex: 1 }, false],
      [{ themeId: "nord", variantIndex: 0 }, true],
      [{ themeId: "no-such-theme", variantIndex: 0 }, false],
    ]) {
      await reloadWith(page, { "quorlant-theme": JSON.stringify(pref), theme: "light" });
      assert.equal(await isDark(page), dark, JSON.stringify(pref));
    }
    assert.equal(
      await page.evaluate(() => document.documentElement.style.getPropertyValue("--font-sans")),
      '"Atkinson Hyperlegible Next", sans-serif',
    );
    await page.close();
  });

  it("a theme message from the page's own origin switches the theme; one from elsewhere is ignored", async () => {
    const { page } = await openSession();
    await page.evaluate(() => window.postMessage({ type: "theme:set", themeId: "nord", variantIndex: 0 }, location.origin));
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim() === "#2e3440");
    assert.equal(await isDark(page), true);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("quorlant-theme"))), {
      themeId: "nord",
      variantIndex: 0,
      colorMode: "dark",
    });
    await page.screenshot({ path: `${SHOTS}/theme-nord-dark.png` });

    // A message event whose origin is another site, as a foreign window's would be.
    await page.evaluate(() =>
      window.dispatchEvent(
        new MessageEvent("message", { data: { type: "theme:set", themeId: "rose-pine", variantIndex: 0 }, origin: "https://evil.example" }),
      ),
    );
    await page.waitForTimeout(200);
    assert.equal(await rootVar(page, "--bg-primary"), "#2e3440");

    await page.evaluate(() => window.postMessage({ type: "theme:set", themeId: "rose-pine", variantIndex: 0 }, location.origin));
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim() === "#faf4ed");
    assert.equal(await isDark(page), false);
    await page.screenshot({ path: `${SHOTS}/theme-rose-pine-dawn.png` });
    await page.close();
  });

  it("system mode follows the system's colour preference without a reload; the header button cycles the modes", async () => {
    const { page } = await openPage(browser, `${ROOT}/settings`);
    await page.emulateMedia({ colorScheme: "dark" });
    await reloadWith(page, { "quorlant-theme": JSON.stringify({ themeId: "tokyo-night", variantIndex: 0, colorMode: "system" }) });
    await page.getByTitle("System theme").waitFor();
    assert.equal(await rootVar(page, "--bg-primary"), "#1a1b26");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim() === "#d5d6db");

    // system → light → dark → system
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await page.locator("header.header").getByRole("button", { name: /mode|theme/ }).click();
      seen.push([await page.locator("header.header").getByRole("button", { name: /mode|theme/ }).getAttribute("title"), await isDark(page)]);
    }
    assert.deepEqual(seen, [
      ["Light mode", false],
      ["Dark mode", true],
      ["System theme", false],
    ]);
    await page.close();
  });
});

describe("fonts", () => {
  it("come from the server itself, and the font choice changes the faces in use", async () => {
    const { page } = await openPage(browser, `${ROOT}/settings`);
    const elsewhere = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (!["data:", "blob:"].includes(u.protocol) && u.origin !== new URL(ROOT).origin) elsewhere.push(r.url());
    });
    const loaded = () =>
      page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, ""));
      });
    await page.reload();
    await page.locator("header.header").waitFor();
    assert.ok((await loaded()).includes("Atkinson Hyperlegible Next"), "Atkinson is the default");
    await reloadWith(page, { "quorlant-font": "default" });
    await page.locator("header.header").waitFor();
    const faces = await loaded();
    assert.ok(faces.includes("Inter"), `Inter in use: ${faces}`);
    assert.ok(!faces.includes("Atkinson Hyperlegible Next"), `Atkinson not fetched: ${faces}`);
    assert.deepEqual(elsewhere, []);
    await page.close();
  });
});

describe("zoom and shortcuts", () => {
  it("desktop mode zooms with the keys and the status bar, and keeps the level", async () => {
    const { page } = await openPage(browser, `${ROOT}/settings?desktop=1`);
    const level = page.getByTitle(/^Reset zoom/);
    await level.waitFor();
    assert.equal(await level.innerText(), "100%");
    await page.keyboard.press("Control+=");
    assert.equal(await level.innerText(), "110%");
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), "1.1");
    await page.getByTitle(/^Zoom out/).click();
    await page.getByTitle(/^Zoom out/).click();
    assert.equal(await level.innerText(), "90%");
    await page.reload();
    await level.waitFor();
    assert.equal(await level.innerText(), "90%");
    await page.keyboard.press("Control+0");
    assert.equal(await level.innerText(), "100%");
    await page.close();

    // Outside desktop mode there are no zoom controls and the page is not zoomed.
    const tab = (await openPage(browser, `${ROOT}/settings`)).page;
    await tab.locator("footer.status").waitFor();
    await tab.keyboard.press("Control+=");
    assert.equal(await tab.getByTitle(/^Reset zoom/).count(), 0);
    assert.equal(await tab.evaluate(() => document.documentElement.style.zoom), "");
    await tab.close();
  });

  it("? opens the shortcuts dialog; Escape and the backdrop close it; j in the palette's field moves nothing", async () => {
    const { page } = await openSession();
    const dialog = page.getByRole("dialog", { name: "Keyboard Shortcuts" });
    await page.keyboard.press("?");
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Ctrl\+K\s+Open command palette/);
    assert.equal(await dialog.getByText("Zoom in").count(), 0, "no zoom keys in a browser tab");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByTitle("Keyboard shortcuts (?)").click();
    await dialog.waitFor();
    await page.mouse.click(5, 400);
    await dialog.waitFor({ state: "detached" });
    assert.ok(await page.locator('[data-testid="session-header"]').isVisible(), "the session stays open");

    // j selects a message, so a second j would move on to the next one.
    const selected = () => page.locator(".msg-row.selected").first().getAttribute("data-ordinal");
    await page.keyboard.press("j");
    await page.locator(".msg-row.selected").first().waitFor();
    const before = await selected();
    await page.keyboard.press("Control+k");
    const field = page.getByLabel("Search sessions and messages");
    await field.waitFor();
    await field.press("j");
    assert.equal(await field.inputValue(), "j");
    await page.keyboard.press("Control+k");
    await field.waitFor({ state: "detached" });
    assert.equal(await selected(), before);
    await page.keyboard.press("j");
    await page.waitForFunction((b) => document.querySelector(".msg-row.selected")?.getAttribute("data-ordinal") !== b, before);
    await page.close();
  });
});
