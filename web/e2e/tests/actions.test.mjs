// The session header's export, publish and resume actions against a real
// server (the mock has none of their endpoints): the export arrives as an
// HTML download, "Copy command" copies the server's resume command, and
// publishing asks first, naming the gist public, before anything is sent.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { apiGet, launch, openPage, serverUrl } from "../lib.mjs";
import { VIEWER } from "../transcripts.mjs";

const ROOT = serverUrl();
const MOCK = process.env.QUORLANT_E2E_MOCK_HOOKS === "1";
const fixtures = await apiGet(ROOT, "/sessions/" + VIEWER.demo).then(
  () => true,
  () => false,
);
const skip = () =>
  MOCK ? "the mock server has no export or resume endpoints" : fixtures ? false : "no viewer sessions in the archive";

let browser;
before(async () => {
  if (skip()) return;
  browser = await launch();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(ROOT).origin });
});
after(async () => {
  await browser?.close();
});

async function openSession(id) {
  const opened = await openPage(browser, `${ROOT}/sessions/${encodeURIComponent(id)}`);
  await opened.page.locator('[data-testid="session-header"]').waitFor({ timeout: 30_000 });
  return opened;
}

describe("session actions", () => {
  it("exports the session as a self-contained HTML download", { skip: skip() }, async () => {
    const { page } = await openSession(VIEWER.demo);
    await page.getByRole("button", { name: "Session actions" }).click();
    // Without a stored token the export opens in a new tab, whose answer
    // is an attachment: the download belongs to the page that opened it.
    const downloaded = page.waitForEvent("download", { timeout: 30_000 });
    await page.getByRole("menuitem", { name: "Export session" }).click();
    const file = await downloaded;
    assert.match(file.suggestedFilename(), /-\d{8}\.html$|-unknown\.html$/);
    const html = readFileSync(await file.path(), "utf8");
    assert.match(html, /^<!DOCTYPE html>/);
    assert.match(html, /id="thinking-toggle"/);
    assert.match(html, /Exported from <a [^>]*>Quorlant<\/a>/);
    assert.doesNotMatch(html, /<link|src="http/);
    await page.close();
  });

  it("copies the server's resume command", { skip: skip() }, async () => {
    const { page, requests } = await openSession(VIEWER.demo);
    const want = await page.evaluate(async (id) => {
      const res = await fetch(`/api/v1/sessions/${encodeURIComponent(id)}/resume`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ command_only: true }),
      });
      return (await res.json()).command;
    }, VIEWER.demo);
    assert.match(want, /claude --resume /);
    await page.getByRole("button", { name: /Resume/ }).first().click();
    await page.getByRole("menuitem", { name: "Copy command" }).click();
    await page.getByRole("button", { name: /Command copied!/ }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
    const resumes = requests.filter((r) => r.url.endsWith("/resume"));
    assert.ok(resumes.length >= 1);
    await page.close();
  });

  it("asks before publishing and names the gist public", { skip: skip() }, async () => {
    const { page, requests } = await openSession(VIEWER.demo);
    await page.getByRole("button", { name: "Session actions" }).click();
    await page.getByRole("menuitem", { name: "Publish to Gist" }).click();
    const dialog = page.getByRole("dialog", { name: "Publish to GitHub Gist" });
    await dialog.waitFor();
    await dialog.locator('[data-testid="publish-public-notice"]').waitFor();
    assert.match(await dialog.textContent(), /public GitHub Gist/);
    // Nothing was published: only the token setting was read.
    assert.ok(requests.some((r) => r.method === "GET" && r.url.endsWith("/config/github")));
    assert.equal(requests.filter((r) => r.url.endsWith("/publish")).length, 0);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });
});

// The whole publish dialog on the mock, which plays GitHub's part: the
// token step, the confirmation that names the gist public, and the result.
describe("publish dialog", () => {
  const mockSkip = () => (MOCK ? false : "needs the mock's stand-in for GitHub");
  let mockBrowser;
  before(async () => {
    if (mockSkip()) return;
    mockBrowser = await launch();
  });
  after(async () => {
    await mockBrowser?.close();
  });

  const published = async () => (await (await fetch(ROOT + "/__mock/published")).json()).ids;

  it("saves a token, then publishes only after the user confirmed", { skip: mockSkip() }, async () => {
    const { page } = await openPage(mockBrowser, `${ROOT}/sessions/${encodeURIComponent(VIEWER.demo)}`);
    await page.locator('[data-testid="session-header"]').waitFor({ timeout: 30_000 });
    const before = (await published()).length;

    // No token yet: the token step says the gist is public, and a rejected
    // token is shown without publishing.
    await page.keyboard.press("p");
    const dialog = page.getByRole("dialog", { name: "Publish to GitHub Gist" });
    await dialog.locator('[data-testid="publish-public-notice"]').waitFor();
    const field = dialog.getByLabel("GitHub token");
    assert.equal(await dialog.getByRole("button", { name: "Save & Publish" }).isDisabled(), true);
    await field.fill("bad");
    await field.press("Enter");
    await dialog.getByText("invalid GitHub token").waitFor();
    assert.equal((await published()).length, before);
    await dialog.getByRole("button", { name: "Close" }).first().click();
    await dialog.waitFor({ state: "detached" });

    // A fresh dialog asks again; "Save & Publish" with a good token publishes.
    await page.getByRole("button", { name: "Session actions" }).click();
    await page.getByRole("menuitem", { name: "Publish to Gist" }).click();
    await dialog.getByLabel("GitHub token").fill(" ghp_mock ");
    await dialog.getByRole("button", { name: "Save & Publish" }).click();
    await dialog.getByText("View URL").waitFor();
    assert.deepEqual((await published()).slice(before), [VIEWER.demo]);
    const urls = await dialog.locator("input[readonly]").evaluateAll((els) => els.map((e) => e.value));
    assert.match(urls[0], /^https:\/\/preview\.example\/\?https:\/\/raw\.example\//);
    assert.match(urls[1], /^https:\/\/gist\.example\//);
    await dialog.getByRole("button", { name: "Close" }).last().click();

    // With the token saved the dialog still asks first; Cancel sends nothing.
    await page.keyboard.press("p");
    await dialog.getByRole("button", { name: "Publish public gist" }).waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal((await published()).length, before + 1);
    await page.close();
  });
});
