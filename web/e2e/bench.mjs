#!/usr/bin/env node
// Times the session list: from navigation to the first rendered rows and to
// the fully loaded list. Against a running server (--url) or the mock with a
// generated archive (--sessions, default 20000).
//
//   node e2e/bench.mjs [--url http://127.0.0.1:3815] [--sessions 20000] [--runs 5]
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startMock } from "./mock-server.mjs";
import { flag, launch } from "./lib.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let url = flag("--url", process.env.QUORLANT_E2E_URL);
const runs = Number(flag("--runs", 5));
let mock = null;
if (!url) {
  mock = await startMock({ dist: join(here, "..", "dist"), sessions: Number(flag("--sessions", 20000)) });
  url = mock.url;
}

const browser = await launch();
const first = [];
const full = [];
let count = "";
try {
  for (let i = 0; i < runs; i++) {
    const page = await browser.context.newPage();
    const t0 = Date.now();
    await page.goto(url + "/");
    await page.locator(".row").first().waitFor({ timeout: 60_000 });
    first.push(Date.now() - t0);
    await page.waitForFunction(() => !document.querySelector(".list-head .loading"), null, { timeout: 120_000 });
    full.push(Date.now() - t0);
    count = await page.locator('[data-testid="session-count"]').textContent();
    await page.close();
  }
} finally {
  await browser.close();
  await mock?.close();
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`list: ${count} (${mock ? "mock server" : url})`);
console.log(`navigation → first rows: median ${median(first)} ms  (${first.join(", ")})`);
console.log(`navigation → full list:  median ${median(full)} ms  (${full.join(", ")})`);
