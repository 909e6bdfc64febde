#!/usr/bin/env node
// Times the transcript viewer on a long session (the mock's generated
// session of 25,000 messages by default, or the session "viewer-long" of a
// running server given with --url, e.g. one serving e2e/claude-sessions.mjs):
//   1. from the click on the session in the list to the first rendered rows;
//   2. frame times while scrolling up through 5,000 rows from the newest
//      page (older pages load on the way), then back down through them.
// Frame times come from requestAnimationFrame in the page; the DevTools
// protocol's performance metrics give the script, layout and style time
// spent during each scroll.
//
//   node e2e/bench-transcript.mjs [--messages 25000] [--rows 5000] [--runs 3] [--step 600]
//                                 [--url http://127.0.0.1:3815]
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startMock } from "./mock-server.mjs";
import { flag, launch } from "./lib.mjs";
import { VIEWER } from "./transcripts.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const messages = Number(flag("--messages", 25_000));
const rows = Number(flag("--rows", 5_000));
const runs = Number(flag("--runs", 3));
const step = Number(flag("--step", 600));
const url = flag("--url", null)?.replace(/\/+$/, "");

const mock = url ? null : await startMock({ dist: join(here, "..", "dist"), sessions: 10, longMessages: messages });
const root = url ?? mock.url;
// A real server answers from a database that is already open; let the mock
// generate the long transcript before anything is timed.
await (await fetch(`${root}/api/v1/sessions/${VIEWER.long}/messages?limit=1000&direction=desc`)).arrayBuffer();
const count = (await (await fetch(`${root}/api/v1/sessions/${VIEWER.long}`)).json()).message_count;
const browser = await launch();

const LIST = '[data-testid="message-list"]';

/** Scrolls by `dir` × step pixels per frame until `rows` rows have passed; answers the frame times. */
function scrollThrough(page, dir) {
  return page.evaluate(
    ({ dir, rows, step, sel }) =>
      new Promise((resolve) => {
        const sc = document.querySelector(sel);
        // Rows from the first visible row to the end of the list: grows by
        // one per row passed going up (older rows are put in front).
        const fromEnd = () => {
          const box = sc.getBoundingClientRect();
          const first = [...sc.querySelectorAll(".msg-row")].find((r) => r.getBoundingClientRect().bottom > box.top);
          return Number(sc.dataset.count) - Number(first?.dataset.index ?? 0);
        };
        const start = fromEnd();
        const frames = [];
        let last = performance.now();
        const began = last;
        let stalled = 0;
        const tick = (now) => {
          frames.push(now - last);
          last = now;
          const passed = Math.abs(fromEnd() - start);
          if (passed >= rows || now - began > 120_000) {
            resolve({ frames, passed, ms: now - began });
            return;
          }
          const before = sc.scrollTop;
          sc.scrollTop = before + dir * step;
          // At the top while an older page loads, the position cannot move: wait.
          stalled = sc.scrollTop === before ? stalled + 1 : 0;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { dir, rows, step, sel: LIST },
  );
}

function stats(frames) {
  const a = frames.slice(1).sort((x, y) => x - y);
  const q = (p) => a[Math.min(a.length - 1, Math.floor(p * a.length))];
  const over = (ms) => a.filter((f) => f > ms).length;
  return {
    frames: a.length,
    median: q(0.5),
    p95: q(0.95),
    p99: q(0.99),
    max: a[a.length - 1],
    over17: over(17.5),
    over33: over(34),
    over50: over(50),
  };
}

async function metrics(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

const fmt = (n) => n.toFixed(1);
const results = [];
try {
  for (let run = 0; run < runs; run++) {
    const page = await browser.context.newPage();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    await page.goto(root + "/");
    const item = page.locator(`[data-session-id="${VIEWER.long}"]`).first();
    await item.waitFor({ timeout: 60_000 });
    // Time the click in the page: from the click event to the first row in the DOM.
    await page.evaluate(() => {
      window.__firstRows = new Promise((resolve) => {
        let clickedAt = 0;
        document.addEventListener("click", () => (clickedAt ||= performance.now()), { capture: true });
        const obs = new MutationObserver(() => {
          if (clickedAt && document.querySelector(".msg-row")) {
            obs.disconnect();
            // The frame in which the rows are painted.
            requestAnimationFrame(() => resolve(performance.now() - clickedAt));
          }
        });
        obs.observe(document.body, { childList: true, subtree: true });
      });
    });
    await item.click();
    const firstRows = await page.evaluate(() => window.__firstRows);
    await page.locator(`${LIST}[data-loaded="true"]`).waitFor();
    // Let the first older page settle before measuring the scroll.
    await page.waitForTimeout(500);

    const m0 = await metrics(cdp);
    const up = await scrollThrough(page, -1);
    const m1 = await metrics(cdp);
    await page.waitForTimeout(300);
    const down = await scrollThrough(page, 1);
    const m2 = await metrics(cdp);
    const loaded = await page.locator(LIST).evaluate((el) => Number(el.dataset.count));
    results.push({
      firstRows,
      up: { ...stats(up.frames), passed: up.passed, ms: up.ms, script: (m1.ScriptDuration - m0.ScriptDuration) * 1000, layout: (m1.LayoutDuration - m0.LayoutDuration) * 1000, style: (m1.RecalcStyleDuration - m0.RecalcStyleDuration) * 1000 },
      down: { ...stats(down.frames), passed: down.passed, ms: down.ms, script: (m2.ScriptDuration - m1.ScriptDuration) * 1000, layout: (m2.LayoutDuration - m1.LayoutDuration) * 1000, style: (m2.RecalcStyleDuration - m1.RecalcStyleDuration) * 1000 },
      loaded,
      heap: m2.JSHeapUsedSize / 1e6,
    });
    await page.close();
  }
} finally {
  await browser.close();
  await mock?.close();
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`transcript: ${count} messages (${url ? url : "mock server"}), ${runs} runs, ${step} px per frame`);
console.log(`click → first rendered rows: median ${fmt(median(results.map((r) => r.firstRows)))} ms  (${results.map((r) => fmt(r.firstRows)).join(", ")})`);
for (const dir of ["up", "down"]) {
  const label = dir === "up" ? `scroll up ${rows} rows (loading older pages)` : `scroll down ${rows} rows (all loaded)`;
  console.log(label + ":");
  for (const r of results) {
    const s = r[dir];
    console.log(
      `  ${s.passed} rows in ${fmt(s.ms)} ms, ${s.frames} frames: median ${fmt(s.median)} ms, p95 ${fmt(s.p95)}, p99 ${fmt(s.p99)}, max ${fmt(s.max)}; ` +
        `>17.5 ms ${s.over17}, >34 ms ${s.over33}, >50 ms ${s.over50}; script ${fmt(s.script)} ms, layout ${fmt(s.layout)} ms, style ${fmt(s.style)} ms`,
    );
  }
}
console.log(`rows in the list at the end: ${results.map((r) => r.loaded).join(", ")}; JS heap ${results.map((r) => fmt(r.heap)).join(", ")} MB`);
