#!/usr/bin/env node
// Runs the browser tests against a quorlant server.
//
//   node e2e/run.mjs                              mock server (builds must exist in dist/)
//   node e2e/run.mjs --url http://127.0.0.1:3815  a running server
//        [--base-url http://127.0.0.1:3816/archive]  the same archive served under a base path
//
// Environment: QUORLANT_E2E_URL / QUORLANT_E2E_BASE_URL instead of the flags;
// QUORLANT_E2E_MOCK=1 forces the mock; QUORLANT_E2E_TOKEN a bearer token;
// QUORLANT_E2E_PHRASE a phrase the archive is known to contain;
// QUORLANT_E2E_SCREENSHOT a path for a screenshot of the list;
// CHROMIUM_PATH the browser (default /usr/bin/chromium).
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startMock } from "./mock-server.mjs";
import { KNOWN_PHRASE } from "./fixtures.mjs";
import { flag } from "./lib.mjs";

const here = dirname(fileURLToPath(import.meta.url));

let url = flag("--url") ?? process.env.QUORLANT_E2E_URL;
let baseUrl = flag("--base-url") ?? process.env.QUORLANT_E2E_BASE_URL;
const useMock = process.env.QUORLANT_E2E_MOCK === "1" || !url;
const env = { ...process.env };
const mocks = [];

if (useMock) {
  const dist = join(here, "..", "dist");
  if (!existsSync(join(dist, "index.html"))) {
    console.error("e2e: web/dist is missing; run `npm run build` first");
    process.exit(2);
  }
  const root = await startMock({ dist });
  const based = await startMock({ dist, base: "/archive" });
  mocks.push(root, based);
  url = root.url;
  baseUrl = based.url;
  env.QUORLANT_E2E_PHRASE ??= KNOWN_PHRASE;
  env.QUORLANT_E2E_MOCK_HOOKS = "1";
  console.log(`e2e: mock servers at ${root.url} and ${based.url}`);
}

env.QUORLANT_E2E_URL = url;
if (baseUrl) env.QUORLANT_E2E_BASE_URL = baseUrl;

const child = spawn(process.execPath, ["--test", "--test-concurrency=1", join(here, "tests")], {
  env,
  stdio: "inherit",
});
const code = await new Promise((resolve) => child.on("exit", (c, sig) => resolve(c ?? (sig ? 1 : 0))));
for (const m of mocks) await m.close();
process.exit(code);
