// The settings page and the program's dialogs: preferences and the server's
// settings kept across a reload, remote access with its token, connecting to
// a server by URL, the full resync with its progress, the About dialog, and
// the account login against a fake account service (scripts/e2e-real.sh
// points the server at QUORLANT_E2E_ACCOUNT_PORT; the fake listens there
// only while this test wants it).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { apiGet, launch, openPage, serverUrl } from "../lib.mjs";
import { USER, USER_CODE, startFakeAccount } from "../fake-account.mjs";

const ROOT = serverUrl();
const mock = process.env.QUORLANT_E2E_MOCK_HOOKS === "1";
const accountPort = process.env.QUORLANT_E2E_ACCOUNT_PORT;
const SHOTS = process.env.QUORLANT_E2E_SHOTS || "/tmp/quorlant-e2e-shots";
let browser;

before(async () => {
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
after(async () => {
  await browser?.close();
});

async function openSettings(tab) {
  const opened = await openPage(browser, ROOT + "/settings");
  await opened.page.getByRole("tab", { name: "Account" }).waitFor();
  if (tab) await opened.page.getByRole("tab", { name: tab }).click();
  return opened;
}

async function reloadTo(page, tab) {
  await page.reload();
  await page.getByRole("tab", { name: tab }).click();
}

const pressed = (page, group, name) =>
  page.getByRole("group", { name: group }).getByRole("button", { name, exact: true }).getAttribute("aria-pressed");

describe("settings page", () => {
  it("keeps the appearance choices across a reload", async () => {
    const { page } = await openSettings("Appearance");
    await page.getByRole("button", { name: "Nord", exact: true }).click();
    await page.getByRole("group", { name: "Font" }).getByRole("button", { name: "Inter / JetBrains Mono" }).click();
    await page.getByRole("group", { name: "Message layout" }).getByRole("button", { name: "Compact" }).click();
    await page.getByRole("group", { name: "Sort order" }).getByRole("button", { name: "Newest first" }).click();
    await page.getByRole("checkbox", { name: "Thinking blocks" }).uncheck();
    await page.getByRole("group", { name: "Activity minimap" }).getByRole("button", { name: "Shown" }).click();

    const bgVar = () =>
      page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim());
    const nordBg = await bgVar();
    await reloadTo(page, "Appearance");
    assert.equal(await page.getByRole("button", { name: "Nord", exact: true }).getAttribute("aria-pressed"), "true");
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("quorlant-theme"))).themeId, "nord");
    assert.equal(await bgVar(), nordBg, "the page wears Nord again after the reload");
    assert.equal(await pressed(page, "Font", "Inter / JetBrains Mono"), "true");
    assert.equal(await pressed(page, "Message layout", "Compact"), "true");
    assert.equal(await pressed(page, "Sort order", "Newest first"), "true");
    assert.equal(await pressed(page, "Activity minimap", "Shown"), "true");
    assert.equal(await page.getByRole("checkbox", { name: "Thinking blocks" }).isChecked(), false);
    assert.equal(await page.getByRole("checkbox", { name: "Tool calls" }).isChecked(), true);
    await page.screenshot({ path: join(SHOTS, "settings-appearance.png"), fullPage: true });

    // back to the defaults, so that later tests see the usual page
    await page.evaluate(() => {
      for (const k of Object.keys(localStorage)) if (k !== "quorlant-auth-token") localStorage.removeItem(k);
    });
    assert.deepEqual(browser.errors, []);
  });

  it("runs a full resync with its progress, and cannot be closed meanwhile", async () => {
    const { page } = await openSettings("Sync");
    await page.getByRole("button", { name: "Resync", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Full Resync" });
    await dialog.getByText("Re-parse all session files from scratch.").waitFor();
    // every progress line the dialog shows, as it shows it
    await page.evaluate(() => {
      window.__progress = [];
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="resync-progress"]');
        const bar = document.querySelector('[role="progressbar"]');
        if (el) window.__progress.push([el.textContent, Number(bar?.getAttribute("aria-valuenow"))]);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await dialog.getByRole("button", { name: "Start Full Resync" }).click();
    await dialog.getByTestId("resync-progress").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Close" }).count(), 0);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    assert.equal(await dialog.count(), 1, "the dialog stays while the resync runs");

    await dialog.getByText(/^Sessions synced: \d+$/).waitFor({ timeout: 120_000 });
    const seen = await page.evaluate(() => window.__progress);
    const counted = seen.filter(([text]) => /^Syncing \d+ \/ [1-9]\d* sessions\.\.\.$/.test(text));
    assert.ok(counted.length > 0, `progress shown: ${JSON.stringify(seen.slice(0, 5))}`);
    const [, last] = counted[counted.length - 1];
    assert.ok(last > 0 && last <= 100, `bar at ${last}%`);
    const synced = Number((await dialog.getByText(/^Sessions synced:/).innerText()).split(": ")[1]);
    if (!mock) {
      const status = await apiGet(ROOT, "/sync/status");
      assert.equal(status.stats.synced, synced);
    }
    // the header's close button is back, and so is the footer's
    assert.equal(await dialog.getByRole("button", { name: "Close" }).count(), 2);
    await dialog.getByText("Close", { exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(browser.errors, []);
  });

  it("shows the About dialog with the server's version and build date", async () => {
    const { page } = await openPage(browser, ROOT + "/settings");
    const version = await apiGet(ROOT, "/version");
    await page.locator("footer button", { hasText: version.version }).click();
    const dialog = page.getByRole("dialog", { name: "About Quorlant" });
    const text = await dialog.innerText();
    assert.match(text, new RegExp(`Version\\s+${version.version.replace(/[.+]/g, "\\$&")}`));
    assert.match(text, new RegExp(`Commit\\s+${version.commit}`));
    const t = Date.parse(version.build_date);
    const date = Number.isNaN(t)
      ? version.build_date
      : new Date(t).toLocaleDateString("en-GB", { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
    assert.match(text, new RegExp(`Build date\\s+${date}`));
    assert.match(text, /Local viewer for AI agent sessions/);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });
});

describe("settings kept by the server", { skip: mock && "needs a real server" }, () => {
  let token = "";
  after(async () => {
    // Leave the server as the other tests expect it, whatever failed.
    const headers = { "Content-Type": "application/json", Origin: ROOT };
    if (token) headers.Authorization = "Bearer " + token;
    await fetch(ROOT + "/api/v1/settings", { method: "PUT", headers, body: '{"remote_access":false}' });
    await fetch(ROOT + "/api/v1/config/terminal", { method: "POST", headers, body: '{"mode":"auto"}' });
  });

  it("lists the agent directories and saves the terminal, showing the server's refusal", async () => {
    const { page } = await openSettings("Agents");
    const claudeDir = process.env.QUORLANT_E2E_CLAUDE_DIR;
    const agents = page.getByRole("region", { name: "Agent Directories" });
    await agents.getByText("Claude Code").waitFor();
    if (claudeDir) assert.match(await agents.innerText(), new RegExp(claudeDir.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")));

    const terminal = page.getByRole("region", { name: "Terminal" });
    assert.equal(await terminal.getByRole("button", { name: "Save" }).count(), 0);
    await terminal.getByRole("button", { name: "Custom" }).click();
    await terminal.getByPlaceholder("/usr/bin/kitty").fill("/usr/bin/kitty");
    await terminal.getByPlaceholder("-- bash -c {cmd}").fill("-- bash -c");
    await terminal.getByRole("button", { name: "Save" }).click();
    await terminal.getByRole("alert").getByText(/custom_args must contain the \{cmd\} placeholder/).waitFor();
    assert.equal(await terminal.getByPlaceholder("-- bash -c {cmd}").inputValue(), "-- bash -c");

    await terminal.getByPlaceholder("-- bash -c {cmd}").fill("-- bash -c {cmd}");
    await terminal.getByRole("button", { name: "Save" }).click();
    await terminal.getByRole("button", { name: "Save" }).waitFor({ state: "detached" });
    assert.deepEqual((await apiGet(ROOT, "/settings")).terminal, {
      mode: "custom",
      custom_bin: "/usr/bin/kitty",
      custom_args: "-- bash -c {cmd}",
    });

    await reloadTo(page, "Agents");
    const again = page.getByRole("region", { name: "Terminal" });
    assert.equal(await again.getByRole("button", { name: "Custom" }).getAttribute("aria-pressed"), "true");
    assert.equal(await again.getByPlaceholder("/usr/bin/kitty").inputValue(), "/usr/bin/kitty");
    await again.getByRole("button", { name: "Auto-detect" }).click();
    await again.getByRole("button", { name: "Save" }).click();
    await again.getByRole("button", { name: "Save" }).waitFor({ state: "detached" });
    assert.equal((await apiGet(ROOT, "/settings")).terminal.mode, "auto");
    assert.deepEqual(browser.errors, []);
  });

  it("turns remote access on and off, and connects to a server by its URL", async () => {
    const { page, requests } = await openSettings("Sync");
    const toggle = page.getByRole("switch", { name: "Allow remote connections" });
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await toggle.click();
    await page.getByText("Warning: Remote connections use unencrypted HTTP.").waitFor();
    token = await page.evaluate(() => localStorage.getItem("quorlant-auth-token"));
    assert.ok(token && token.length >= 32, "the page keeps the token the server made");
    const port = new URL(ROOT).port;
    assert.equal(await page.getByTestId("server-address").innerText(), `http://127.0.0.1:${port}`);
    assert.ok(!(await page.locator("body").innerText()).includes(token), "the token is never shown in the clear");
    // From now on the server wants the token: a call without it is refused.
    assert.equal((await fetch(ROOT + "/api/v1/settings")).status, 401);

    await reloadTo(page, "Sync");
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    await page.screenshot({ path: join(SHOTS, "settings-sync.png"), fullPage: true });

    // Without the token the page asks for it, and takes it.
    await page.evaluate(() => localStorage.removeItem("quorlant-auth-token"));
    await page.reload();
    await page.getByText("This server requires an auth token. Enter the token displayed").waitFor();
    await page.getByPlaceholder("Paste auth token").fill(` ${token} `);
    const authenticated = page.waitForEvent("load");
    await page.getByRole("button", { name: "Authenticate" }).click();
    await authenticated;
    await page.getByRole("tab", { name: "Sync" }).click();
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    assert.equal(await page.evaluate(() => localStorage.getItem("quorlant-auth-token")), token);

    // The connection test, without and with the token.
    await page.getByPlaceholder("http://192.168.1.20:8080").fill(ROOT + "/");
    await page.getByRole("button", { name: "Test Connection" }).click();
    await page.getByTestId("connection-result").getByText("Server returned 401").waitFor();
    await page.getByPlaceholder("Paste auth token from server").fill(token);
    await page.getByRole("button", { name: "Test Connection" }).click();
    const { version } = await (await fetch(ROOT + "/api/v1/version", { headers: { Authorization: "Bearer " + token } })).json();
    // One "v", whether or not the server's version text carries its own.
    const shown = `Connected (v${version.replace(/^v(?=\d)/, "")})`;
    assert.equal(await page.getByTestId("connection-result").getByText(shown, { exact: true }).innerText(), shown);

    // Connecting keeps the URL without its slash and the token under it.
    requests.length = 0;
    let reloaded = page.waitForEvent("load");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Connected. Reloading...").waitFor();
    await reloaded;
    await page.getByRole("tab", { name: "Sync" }).click();
    assert.equal(await page.getByTestId("remote-url").innerText(), ROOT);
    const keys = await page.evaluate(() => ({
      url: localStorage.getItem("quorlant-server-url"),
      token: localStorage.getItem(`quorlant-auth-token::${localStorage.getItem("quorlant-server-url")}`),
    }));
    assert.deepEqual(keys, { url: ROOT, token });
    assert.ok(requests.some((r) => r.url === ROOT + "/api/v1/settings"));
    assert.equal(await page.getByRole("switch", { name: "Allow remote connections" }).count(), 0);

    reloaded = page.waitForEvent("load");
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByText("Disconnected. Reloading...").waitFor();
    await reloaded;
    await page.getByRole("tab", { name: "Sync" }).click();
    await page.getByText("Connect to Remote Server").waitFor();
    assert.deepEqual(
      await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("quorlant-server-url") || k.includes("::"))),
      [],
    );

    await toggle.click();
    await page.getByText("Warning: Remote connections use unencrypted HTTP.").waitFor({ state: "detached" });
    await reloadTo(page, "Sync");
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    assert.equal((await fetch(ROOT + "/api/v1/settings")).status, 200);
    token = "";
    assert.deepEqual(browser.errors, []);
  });
});

describe("account login", { skip: (mock || !accountPort) && "needs a real server pointed at the fake account service" }, () => {
  let fake = null;
  after(async () => {
    await fake?.close();
  });

  it("says why a login fails while the account service is unreachable", async () => {
    const { page } = await openSettings("Account");
    await page.getByRole("button", { name: "Log in", exact: true }).first().click();
    const dialog = page.getByRole("dialog", { name: "Log in to Quorlant" });
    await dialog.getByRole("alert").waitFor({ timeout: 30_000 });
    const text = await dialog.getByRole("alert").innerText();
    assert.doesNotMatch(text, /[{}"]/, "a sentence, not the raw answer");
    assert.match(text, /could not fetch auth config|failed to request device code/);
    await dialog.getByRole("button", { name: "Try again" }).waitFor();
    await page.screenshot({ path: join(SHOTS, "login-unreachable.png") });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  it("logs in through the device code, shows the account, and logs out removing the gateway", async () => {
    fake = await startFakeAccount(Number(accountPort));
    const { page } = await openSettings("Account");
    await page.getByRole("button", { name: "Log in", exact: true }).first().click();
    const dialog = page.getByRole("dialog", { name: "Log in to Quorlant" });
    // The verification page opens by itself; its button approves the device.
    const [verification] = await Promise.all([
      browser.context.waitForEvent("page", { timeout: 30_000 }),
      dialog.getByTestId("user-code").waitFor({ timeout: 30_000 }),
    ]);
    assert.equal(await dialog.getByTestId("user-code").innerText(), USER_CODE);
    await verification.waitForLoadState();
    assert.equal(verification.url(), `${fake.url}/activate?user_code=${USER_CODE}`);
    await page.screenshot({ path: join(SHOTS, "login-code.png") });
    await verification.getByRole("button", { name: "Approve" }).click();
    await dialog.getByText(`Logged in as ${USER.email}`).waitFor({ timeout: 30_000 });
    await dialog.waitFor({ state: "detached", timeout: 5_000 });
    await verification.close();

    const account = page.getByRole("region", { name: "Account" });
    assert.match(await account.innerText(), new RegExp(`Email\\s+${USER.email}[\\s\\S]*Gateway\\s+Active`));
    await page.getByRole("tab", { name: "Diagnostics" }).click();
    const info = await page.getByRole("region", { name: "User Info" }).innerText();
    assert.match(info, new RegExp(`User ID\\s+${USER.id}[\\s\\S]*Organization ID\\s+${USER.org}`));
    assert.match(await page.getByRole("region", { name: "Environment" }).innerText(), new RegExp(`Gateway URL\\s+${fake.url}/gateway`));

    const home = process.env.QUORLANT_E2E_HOME;
    const claudeSettings = home && join(home, ".claude", "settings.json");
    if (claudeSettings) assert.match(readFileSync(claudeSettings, "utf8"), /ANTHROPIC_BASE_URL/);

    await reloadTo(page, "Account");
    await page.getByRole("button", { name: "Log out" }).click();
    await page.getByText("Also remove gateway env vars").waitFor();
    await page.getByRole("button", { name: "Yes, remove" }).click();
    await account.getByText("Not logged in").waitFor();
    await page.waitForFunction(() => !document.body.innerText.includes("Logging out..."));
    assert.equal((await apiGet(ROOT, "/account/status")).logged_in, false);
    assert.ok(fake.calls.includes("POST /auth/cli/revoke"), fake.calls.join(", "));
    if (claudeSettings && existsSync(claudeSettings)) {
      assert.doesNotMatch(readFileSync(claudeSettings, "utf8"), /ANTHROPIC_BASE_URL/);
    }
    assert.deepEqual(browser.errors, []);
  });
});
