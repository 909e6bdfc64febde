// The transcript viewer on its fixed sessions: a rich demo session with a
// subagent, a session of 25,000 messages, and one that grows while it is open.
// The mock serves them as ready-made records; a real server reads them from
// the Claude Code transcripts e2e/claude-sessions.mjs writes, where ordinals
// differ (tool results fold into their calls), so every test finds its
// messages through the API by their text.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { apiGet, apiStatus, launch, openPage, serverUrl } from "../lib.mjs";
import { appendLiveTurn } from "../claude-sessions.mjs";
import { DEMO_PHRASE, FIND_WORD, VIEWER } from "../transcripts.mjs";

const ROOT = serverUrl();
const MOCK = process.env.QUORLANT_E2E_MOCK_HOOKS === "1";
// On a real server: the Claude Code projects directory holding the sessions.
const CLAUDE_DIR = process.env.QUORLANT_E2E_CLAUDE_DIR;
let browser;
const fixtures = await apiGet(ROOT, "/sessions/" + VIEWER.demo).then(
  () => true,
  () => false,
);

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const skip = () => (fixtures ? false : "the archive under test has no viewer sessions (see e2e/claude-sessions.mjs)");

async function pageOf(id, query) {
  return (await apiGet(ROOT, `/sessions/${encodeURIComponent(id)}/messages?${query}`)).messages;
}

/** Ordinals of the demo session's messages, by what they say (read once). */
let demoOrdinalsRead = null;
const demoOrdinals = () => (demoOrdinalsRead ??= readDemoOrdinals());
async function readDemoOrdinals() {
  const messages = await pageOf(VIEWER.demo, "limit=1000");
  const find = (re) => messages.find((m) => re.test(m.content))?.ordinal;
  return {
    prompt: find(new RegExp(DEMO_PHRASE)),
    thinking: find(/shared state or timing/),
    read: find(/^\[Read: billing\/checkout\.test\.ts\]/),
    bash: find(/^\[Bash: Run the test 20 times\]/),
    fix: find(/charged twice/),
    patch: find(/^\[Patch: /),
    skill: find(/^\[Skill: /),
    done: find(/^Done: the test passed/),
    thanks: find(/^Great, thanks!/),
    clear: find(/^\/clear$/),
  };
}

async function openSession(id, query = "") {
  const opened = await openPage(browser, `${ROOT}/sessions/${encodeURIComponent(id)}${query}`);
  await opened.page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
  await opened.page.locator(".msg-row").first().waitFor();
  return opened;
}

const row = (page, ordinal) => page.locator(`.msg-row[data-ordinal="${ordinal}"]`);
const messageRequests = (requests, id) =>
  requests
    .filter((r) => new URL(r.url).pathname.endsWith(`/sessions/${encodeURIComponent(id)}/messages`))
    .map((r) => Object.fromEntries(new URL(r.url).searchParams));

/** Ordinals of the rows inside the scroller's visible area. */
async function visibleOrdinals(page) {
  return page.evaluate(() => {
    const sc = document.querySelector('[data-testid="message-list"]');
    const box = sc.getBoundingClientRect();
    return [...sc.querySelectorAll(".msg-row")]
      .filter((r) => {
        const b = r.getBoundingClientRect();
        return b.bottom > box.top && b.top < box.bottom;
      })
      .map((r) => Number(r.dataset.ordinal));
  });
}

describe("transcript viewer", { skip: skip() }, () => {
  it("renders thinking, tool calls with results, skills and code, sanitised", async () => {
    const o = await demoOrdinals();
    const { page } = await openSession(VIEWER.demo);
    // The mock's archive keeps what a parser drops: the /clear envelope (0),
    // the stop-hook line (11) and a system message (14), which stay hidden.
    if (MOCK) for (const n of [0, 11, 14]) assert.equal(await row(page, n).count(), 0, `ordinal ${n} is hidden`);
    const first = row(page, o.prompt);
    assert.match(await first.innerText(), new RegExp(DEMO_PHRASE));
    // Sanitised: no script, no handler, the javascript: link lost its target.
    assert.equal(await first.locator("script, [onerror]").count(), 0);
    assert.equal(await first.locator('a:text("this")').getAttribute("href"), null);
    assert.equal(await first.locator('a:text("the CI run")').getAttribute("href"), "https://ci.example.com/run/42");
    // Consecutive tool-only messages form one group.
    const group = row(page, o.read);
    assert.match(await group.locator(".group .count").innerText(), /^2 tool calls$/);
    if (o.patch !== undefined) {
      // Every recorded call is shown exactly once: the patch header is paired with its call.
      const patchGroup = row(page, o.patch);
      assert.equal(await patchGroup.locator(".tool").count(), 2);
      assert.equal(await patchGroup.locator('.tool[data-tool="apply_patch"]').count(), 1);
      assert.match(await patchGroup.locator('.tool[data-tool="apply_patch"] .label').innerText(), /^Patch : billing\/checkout\.ts$/);
    }
    // The multi-line command is one block whose text holds the whole loop.
    const bash = row(page, o.bash).locator(".tool");
    assert.equal(await bash.count(), 1);
    await bash.locator(".disclosure").first().click();
    assert.match(await bash.locator("pre.body").first().innerText(), /for i in \$\(seq 20\); do[\s\S]*done/);
    // Skill and code blocks.
    if (o.skill !== undefined) assert.match(await row(page, o.skill).locator(".skill .title").innerText(), /^Skill: release-notes$/);
    assert.match(await row(page, o.fix).locator(".code .lang").innerText(), /^ts$/);
    assert.deepEqual(browser.errors, []);
    await page.close();
  });

  it("folds and unfolds thinking, tool, output and history blocks", async () => {
    const o = await demoOrdinals();
    const { page } = await openSession(VIEWER.demo);
    const thinking = row(page, o.thinking).locator(".thinking");
    const toggle = thinking.locator(".disclosure");
    assert.equal(await toggle.getAttribute("aria-expanded"), "false");
    assert.equal(await thinking.locator(".plain").count(), 0);
    await toggle.click();
    assert.equal(await toggle.getAttribute("aria-expanded"), "true");
    assert.match(await thinking.locator(".plain").innerText(), /shared state or timing/);
    await toggle.click();
    assert.equal(await thinking.locator(".plain").count(), 0);

    // The demo's one Task call (in the mock it shares a group with the patch).
    const task = page.locator('.msg-row .tool[data-tool="Task"]');
    await task.locator(":scope > .disclosure").click();
    // Subagent tags, the prompt as body, then folded output and (where the
    // agent recorded them) the result's events.
    assert.match(await task.locator(".tags").innerText(), /type\s*Explore/);
    assert.match(await task.locator("pre.body").first().innerText(), /Find every caller of retryPayment/);
    const sections = task.locator(".section");
    assert.equal(await sections.count(), MOCK ? 2 : 1);
    assert.match(await sections.nth(0).innerText(), /output\s+Two callers/);
    await sections.nth(0).locator(".disclosure").click();
    assert.match(await sections.nth(0).locator("pre").innerText(), /refunds\.ts \(safe/);
    if (MOCK) {
      assert.match(await sections.nth(1).innerText(), /history\s+completed: Two callers found/);
      await sections.nth(1).locator(".disclosure").click();
      assert.match(await sections.nth(1).locator(".events").innerText(), /status: running[\s\S]*agent: explore-1/);
    }

    // The subagent's own session, inline.
    const sub = task.locator(".subagent");
    await sub.locator(".disclosure").click();
    await sub.locator(".message").first().waitFor();
    assert.equal(await sub.locator(".message").count(), 3);
    assert.equal(await sub.locator(".message.user .label").first().innerText(), "Agent");

    if (process.env.QUORLANT_E2E_TRANSCRIPT_SCREENSHOT) {
      // A picture of thinking and tool blocks, some open: thinking, a tool
      // with its output, and a shell command.
      await row(page, o.thinking).locator(".thinking .disclosure").click();
      const grep = row(page, o.read).locator('.tool[data-tool="Grep"]');
      await grep.locator(":scope > .disclosure").click();
      await grep.locator(".section .disclosure").click();
      await row(page, o.thinking).scrollIntoViewIfNeeded();
      await page.locator('[data-testid="message-list"]').evaluate((el) => (el.scrollTop = 0));
      await page.waitForTimeout(200);
      await page.screenshot({ path: process.env.QUORLANT_E2E_TRANSCRIPT_SCREENSHOT });
    }

    // Find marks text inside the open subagent view too.
    await page.keyboard.press("Control+f");
    await page.getByPlaceholder("Find in session…").fill("awaits the refund");
    await page.locator('[data-testid="find-counter"]', { hasText: /^1 of \d+$/ }).waitFor();
    await sub.locator("mark.search-highlight").first().waitFor();
    assert.equal(await page.evaluate(() => document.querySelectorAll("mark.search-highlight").length > 0), true);
    await page.close();
  });

  it("opens a 25,000-message session at its newest page and loads older pages upwards", async () => {
    const newest = (await pageOf(VIEWER.long, "limit=1000&direction=desc")).map((m) => m.ordinal);
    const lowest = Math.min(...newest);
    const { page, requests } = await openSession(VIEWER.long);
    const msgs = messageRequests(requests, VIEWER.long);
    assert.deepEqual(msgs[0], { limit: "1000", direction: "desc" });
    // The list starts at the top of what is loaded; that is near the oldest
    // loaded end, so the page before it follows at once.
    await page.waitForFunction(() => document.querySelectorAll('.msg-row[data-ordinal]').length > 0);
    await page.waitForFunction(
      (n) => [...document.querySelectorAll(".msg-row")].some((r) => Number(r.dataset.ordinal) < n),
      lowest,
      { timeout: 15_000 },
    ).catch(() => undefined);
    const after = messageRequests(requests, VIEWER.long);
    assert.ok(after.some((q) => q.from === String(lowest - 1) && q.direction === "desc"), JSON.stringify(after));
    // The reader's place is kept while older rows go in above it.
    const shown = await visibleOrdinals(page);
    assert.ok(shown.some((n) => n >= lowest && n < lowest + 12), `still at the first page's top (${lowest}): ${shown}`);

    // Scroll to the very end: the newest message.
    await page.locator('[data-testid="message-list"]').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction((n) => !!document.querySelector(`.msg-row[data-ordinal="${n}"]`), Math.max(...newest));
    await page.close();
  });

  it("follows a link to a message in an old page of a long session", async () => {
    // A user message at or after ordinal 20,000: it has a row of its own.
    const wanted = (await pageOf(VIEWER.long, "from=20000&limit=20")).find((m) => m.role === "user").ordinal;
    const { page, requests } = await openSession(VIEWER.long, `?msg=${wanted}`);
    const target = row(page, wanted);
    await page.locator(`.msg-row.selected[data-ordinal="${wanted}"]`).waitFor({ timeout: 30_000 });
    // Older pages were loaded down to the target, not the whole session.
    const older = messageRequests(requests, VIEWER.long).filter((q) => q.from !== undefined);
    assert.ok(older.length >= 1 && older.length <= 12, `older pages: ${older.map((q) => q.from)}`);
    // Scrolled to the top of the pane.
    const [rowTop, paneTop] = await Promise.all([
      target.evaluate((el) => el.getBoundingClientRect().top),
      page.locator('[data-testid="message-list"]').evaluate((el) => el.getBoundingClientRect().top),
    ]);
    assert.ok(Math.abs(rowTop - paneTop) < 4, `row at ${rowTop}, pane at ${paneTop}`);
    await page.close();
  });

  it("finds text, opening older pages and folded blocks, and marks it", async () => {
    const o = await demoOrdinals();
    const { page, requests } = await openSession(VIEWER.demo);
    await page.locator("main").click({ position: { x: 700, y: 300 } });
    await page.keyboard.press("/");
    const field = page.getByPlaceholder("Find in session…");
    await field.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search query");
    await field.fill("shared state");
    await page.locator('[data-testid="find-counter"]', { hasText: "1 of 1" }).waitFor();
    // The match is in a folded thinking block, which opens and is marked.
    const mark = row(page, o.thinking).locator("mark.search-highlight.search-highlight--current");
    await mark.first().waitFor();
    assert.equal((await mark.first().innerText()).toLowerCase(), "shared state");
    assert.equal(await row(page, o.thinking).locator(".thinking .disclosure").getAttribute("aria-expanded"), "true");

    await field.fill("zzz-nothing");
    await page.locator('[data-testid="find-counter"]', { hasText: "No results" }).waitFor();
    await field.fill("charge");
    await page.locator('[data-testid="find-counter"]', { hasText: /^1 of \d+$/ }).waitFor();
    const total = Number((await page.locator('[data-testid="find-counter"]').innerText()).split(" of ")[1]);
    assert.ok(total >= 2);
    await field.press("Enter");
    await page.locator('[data-testid="find-counter"]', { hasText: `2 of ${total}` }).waitFor();
    await field.press("Shift+Enter");
    await field.press("Shift+Enter");
    await page.locator('[data-testid="find-counter"]', { hasText: `${total} of ${total}` }).waitFor();
    const searches = requests.filter((r) => r.url.includes(`/sessions/${VIEWER.demo}/search`));
    assert.ok(searches.length <= 4, `searches are debounced: ${searches.length}`);
    await field.press("Escape");
    await field.waitFor({ state: "detached" });
    assert.equal(await page.locator("mark.search-highlight").count(), 0);
    await page.close();

    // In the long session the match lies in pages not loaded yet.
    const [match] = (await apiGet(ROOT, `/sessions/${VIEWER.long}/search?q=${FIND_WORD}`)).ordinals;
    const long = await openSession(VIEWER.long);
    await long.page.keyboard.press("Control+f");
    await long.page.getByPlaceholder("Find in session…").fill(FIND_WORD);
    await long.page.locator('[data-testid="find-counter"]', { hasText: /^1 of \d+$/ }).waitFor({ timeout: 30_000 });
    await long.page.locator(`.msg-row[data-ordinal="${match}"] mark.search-highlight--current`).waitFor({ timeout: 30_000 });
    await long.page.close();
  });

  it("shows every recorded tool call exactly once in Claude Code and Codex sessions", async () => {
    // Of each agent's first sessions, the one with the most tool calls.
    const busiest = async (agent) => {
      let best = null;
      for (const s of (await apiGet(ROOT, `/sessions?agent=${agent}&limit=12`)).sessions) {
        if (s.message_count > 1000) continue;
        const calls = (await pageOf(s.id, "limit=1000")).reduce((n, m) => n + (m.tool_calls?.length ?? 0), 0);
        if (!best || calls > best.calls) best = { id: s.id, calls };
      }
      return best;
    };
    for (const agent of ["claude", "codex"]) {
      const session = await busiest(agent);
      assert.ok(session && session.calls > 0, `a ${agent} session with tool calls`);
      const { page } = await openSession(session.id);
      // Scroll the virtual list from top to bottom, counting each row's tool blocks once.
      const perRow = new Map();
      for (let step = 0; step < 1000; step++) {
        const { rows, end } = await page.locator('[data-testid="message-list"]').evaluate((sc) => {
          const rows = [...sc.querySelectorAll(".msg-row")].map((r) => [r.dataset.ordinal, r.querySelectorAll(".tool").length]);
          const end = sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 2;
          sc.scrollTop += sc.clientHeight * 0.8;
          return { rows, end };
        });
        for (const [ordinal, n] of rows) perRow.set(ordinal, n);
        if (end) break;
        await page.waitForTimeout(20);
      }
      const shown = [...perRow.values()].reduce((a, n) => a + n, 0);
      assert.equal(shown, session.calls, `${agent} session ${session.id}`);
      await page.close();
    }
    assert.deepEqual(browser.errors, []);
  });

  it("pins and unpins a message", async () => {
    const { done } = await demoOrdinals();
    const { page } = await openSession(VIEWER.demo);
    const msg = row(page, done);
    const pin = msg.getByRole("button", { name: "Pin message" });
    await msg.hover();
    await pin.click();
    await msg.getByText("Pinned", { exact: true }).waitFor();
    const unpin = msg.getByRole("button", { name: "Unpin message" });
    assert.equal(await unpin.getAttribute("aria-pressed"), "true");
    const pins = (await apiGet(ROOT, `/sessions/${VIEWER.demo}/pins`)).pins;
    assert.deepEqual(pins.map((p) => p.ordinal), [done]);
    // A reload shows the pin from the server.
    await page.reload();
    await page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor();
    await row(page, done).getByRole("button", { name: "Unpin message" }).click();
    await row(page, done).getByText("Unpinned", { exact: true }).waitFor();
    assert.deepEqual((await apiGet(ROOT, `/sessions/${VIEWER.demo}/pins`)).pins, []);
    await page.close();
  });

  it("moves the selection with j and k, and filters block kinds", async () => {
    const o = await demoOrdinals();
    const { page } = await openSession(VIEWER.demo);
    const rows = await page.locator(".msg-row").evaluateAll((list) => list.map((r) => r.dataset.ordinal));
    await page.locator("main").click({ position: { x: 700, y: 20 } });
    const selected = () => page.locator(".msg-row.selected").getAttribute("data-ordinal");
    await page.keyboard.press("j");
    assert.equal(await selected(), rows[0]);
    await page.keyboard.press("j");
    await page.keyboard.press("j");
    assert.equal(await selected(), rows[2]);
    await page.keyboard.press("k");
    assert.equal(await selected(), rows[1]);

    await page.getByRole("button", { name: "Filter block types" }).click();
    await page.getByRole("menuitemcheckbox", { name: "Tool calls" }).click();
    await row(page, o.read).waitFor({ state: "detached" });
    assert.equal(await page.locator(".msg-row .tool").count(), 0);
    await page.getByRole("menuitem", { name: "Show all" }).click();
    await row(page, o.read).waitFor();

    // Focused: the user's messages and each turn's final answer (a parsed
    // transcript keeps the /clear command as a user message of its own).
    await page.getByRole("button", { name: "Session actions" }).click();
    await page.getByRole("menuitemradio", { name: "Focused" }).click();
    await row(page, o.read).waitFor({ state: "detached" });
    const shown = await page.locator(".msg-row").evaluateAll((list) => list.map((r) => Number(r.dataset.ordinal)));
    assert.deepEqual(shown, [o.clear, o.prompt, o.done, o.thanks].filter((n) => n !== undefined));
    await page.getByRole("button", { name: "Session actions" }).click();
    await page.getByRole("menuitemradio", { name: "Normal" }).click();
    await row(page, o.read).waitFor();
    await page.close();
  });

  it("shows the session's facts and its actions", async () => {
    const record = await apiGet(ROOT, `/sessions/${VIEWER.demo}`);
    // A named session shows its name, any other its project.
    const title = MOCK ? "Viewer demo: flaky payment test" : "billing_service";
    assert.equal(record.display_name ?? record.project, title);
    const { page } = await openSession(VIEWER.demo);
    const header = page.locator('[data-testid="session-header"]');
    assert.equal(await header.locator("h1").innerText(), title);
    assert.equal(await header.locator(".id").innerText(), "viewer-d");
    assert.equal(await header.locator(".tokens").innerText(), "131k ctx / 48.2k out");
    assert.equal(await header.locator(".model-badge").innerText(), "claude-sonnet-4");
    await header.getByRole("button", { name: "Session actions" }).click();
    const exp = page.getByRole("menuitem", { name: "Export session" });
    assert.equal(await exp.isDisabled(), false);
    assert.equal(await page.getByRole("menuitem", { name: "Publish to Gist" }).isDisabled(), false);
    await page.keyboard.press("Escape");
    await exp.waitFor({ state: "detached" });
    assert.ok(page.url().includes(VIEWER.demo), "Escape closed only the menu");

    // Rename in place: Enter saves, Escape cancels.
    const rename = async (text, key) => {
      await header.getByRole("button", { name: "Session actions" }).click();
      await page.getByRole("menuitem", { name: "Rename" }).click();
      const field = header.getByRole("textbox", { name: "Session name" });
      await field.fill(text);
      await field.press(key);
      await field.waitFor({ state: "detached" });
    };
    await rename("Renamed by the viewer test", "Enter");
    await header.locator("h1", { hasText: "Renamed by the viewer test" }).waitFor();
    assert.equal((await apiGet(ROOT, `/sessions/${VIEWER.demo}`)).display_name, "Renamed by the viewer test");
    await rename("not saved", "Escape");
    assert.equal(await header.locator("h1").innerText(), "Renamed by the viewer test");
    await rename("Viewer demo: flaky payment test", "Enter");
    await header.locator("h1", { hasText: "Viewer demo" }).waitFor();
    if (!record.display_name) {
      assert.equal(await apiStatus(ROOT, "PATCH", `/sessions/${VIEWER.demo}/rename`, { display_name: null }), 200);
    }

    // The minimap: a click on a bar jumps to its first message.
    await header.getByRole("button", { name: "Activity minimap" }).click();
    const bars = page.locator('[data-testid="activity-minimap"] .bar');
    await bars.first().waitFor();
    // The bars share the minimap's inner width: the last one is not cut off.
    const spill = await page.locator('[data-testid="activity-minimap"]').evaluate((m) => {
      const inner = m.getBoundingClientRect().right - parseFloat(getComputedStyle(m).paddingRight);
      return [...m.querySelectorAll(".bar, .base")].map((b) => b.getBoundingClientRect().right).filter((r) => r > inner + 0.5);
    });
    assert.deepEqual(spill, []);
    await bars.last().click();
    await page.locator(".msg-row.selected").waitFor();
    await page.close();
  });

  const canAppend = MOCK || CLAUDE_DIR ? false : "needs the mock's append hook or QUORLANT_E2E_CLAUDE_DIR";
  it("appends messages that arrive while the session is open", { skip: canAppend }, async () => {
    const { page, requests } = await openSession(VIEWER.live);
    const loaded = await pageOf(VIEWER.live, "limit=1000");
    const next = loaded[loaded.length - 1].ordinal + 1;
    assert.equal(await row(page, next).count(), 0);
    if (MOCK) {
      const res = await fetch(`${new URL(ROOT).origin}/__mock/append/${VIEWER.live}?count=2`, { method: "POST" });
      assert.equal(res.status, 200);
    } else {
      // The agent writes on: the file watcher syncs the new lines and the
      // session's watch stream tells the page.
      appendLiveTurn(CLAUDE_DIR);
    }
    // The new rows arrive at the end of the list.
    await page.waitForFunction((n) => {
      const sc = document.querySelector('[data-testid="message-list"]');
      sc.scrollTop = sc.scrollHeight;
      return !!sc.querySelector(`.msg-row[data-ordinal="${n}"]`);
    }, next, { timeout: 30_000, polling: 100 });
    const msgs = messageRequests(requests, VIEWER.live);
    // The first load, then only the new part: no full reload.
    assert.deepEqual(msgs.map((q) => q.from), ["0", String(next)]);
    assert.match(await row(page, next).innerText(), /Anything else in step \d+\?/);
    await page.close();
  });
});
