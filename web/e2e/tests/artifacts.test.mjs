// The artifacts and configuration-files pages. Against a real server the
// test writes a project (plan files with diagrams, .claude settings) to a
// temporary folder and a transcript whose working directory names it into
// the Claude Code projects directory, which the server reads for the list;
// the mock serves the same fixture as records.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, openPage, serverUrl } from "../lib.mjs";
import { HOSTILE_LABEL, PLAN_FLOW, writeArtifactProject } from "../artifacts-fixture.mjs";

const ROOT = serverUrl();
const MOCK = process.env.QUORLANT_E2E_MOCK_HOOKS === "1";
const CLAUDE_DIR = process.env.QUORLANT_E2E_CLAUDE_DIR;
const SHOTS = process.env.QUORLANT_E2E_SHOTS || "/tmp/shots/uiartifacts";
let browser;
let projectDir = MOCK ? "/home/dev/billing-service" : null;
let transcriptDir = null;

before(async () => {
  if (!MOCK && CLAUDE_DIR) {
    projectDir = mkdtempSync(join(tmpdir(), "quorlant-artifacts-"));
    writeArtifactProject(projectDir);
    // One line naming the working directory is all the listing reads.
    transcriptDir = join(CLAUDE_DIR, projectDir.replace(/[^A-Za-z0-9]/g, "-"));
    mkdirSync(transcriptDir, { recursive: true });
    writeFileSync(
      join(transcriptDir, "artifacts-fixture.jsonl"),
      JSON.stringify({ type: "summary", summary: "artifacts fixture", leafUuid: "artifacts-fixture", cwd: projectDir }) + "\n",
    );
  }
  if (projectDir) browser = await launch();
});
after(async () => {
  await browser?.close();
  if (!MOCK && projectDir) rmSync(projectDir, { recursive: true, force: true });
  if (transcriptDir) rmSync(transcriptDir, { recursive: true, force: true });
});

const skip = () => (projectDir ? false : "needs the mock or a real server with QUORLANT_E2E_CLAUDE_DIR");

/** Opens a route and records console errors and page errors. */
async function open(path) {
  const { page } = await openPage(browser, ROOT + path);
  const consoleErrors = [];
  const workers = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("worker", (w) => workers.push(w.url()));
  return { page, consoleErrors, workers };
}

/** Opens the fixture project in the artifacts list and selects a file. */
async function openArtifact(page, name) {
  const head = page.locator(`button.project-head[title="${projectDir}"]`);
  await head.waitFor();
  if ((await head.getAttribute("aria-expanded")) !== "true") await head.click();
  await page.locator(`button.file[title="${projectDir}/${name}"]`).click();
}

describe("artifacts page", { skip: skip() }, () => {
  it("draws the plan's diagrams as SVG, keeps hostile labels as text and runs nothing", async () => {
    const { page, consoleErrors, workers } = await open("/artifacts");
    await page.getByText("Select a file to view its contents").waitFor();
    await openArtifact(page, "PLAN.md");
    await page.locator("article.md h1", { hasText: "Rollout plan" }).waitFor();
    const diagrams = page.locator(".mermaid-diagram svg");
    await diagrams.nth(1).waitFor({ timeout: 30_000 });
    assert.equal(await diagrams.count(), 2);

    const flow = diagrams.first();
    assert.equal(await flow.locator("g.node").count(), PLAN_FLOW.nodes);
    assert.equal(await flow.locator("g.edge").count(), PLAN_FLOW.edges);
    assert.ok((await flow.boundingBox()).height > 100, "the flowchart has a real size");
    const labels = await flow.locator("g.node text").allTextContents();
    assert.ok(labels.includes(HOSTILE_LABEL), `hostile label shown as text: ${labels}`);
    assert.ok(labels.includes("<script>window.__pwned=2</script>"));
    assert.equal(await page.locator(".mermaid-diagram img, .mermaid-diagram script, .mermaid-diagram a, .mermaid-diagram foreignObject").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await diagrams.nth(1).locator("g.participant").count(), 2);
    // Text that is not a diagram stays a code block.
    assert.match(await page.locator("code.language-mermaid").innerText(), /prose, not a diagram/);
    // The layout ran in a worker, off the page's thread.
    assert.ok(workers.some((u) => /elk-worker/.test(u)), `workers: ${workers}`);
    await page.screenshot({ path: join(SHOTS, "artifacts-page.png") });
    await page.locator(".mermaid-diagram").first().screenshot({ path: join(SHOTS, "artifact-diagram.png") });
    await page.locator(".mermaid-diagram").nth(1).screenshot({ path: join(SHOTS, "artifact-sequence.png") });

    // Full screen on a click; Escape closes it, and so does a click.
    await flow.click();
    const dialog = page.getByRole("dialog", { name: "Mermaid diagram fullscreen" });
    await dialog.waitFor();
    assert.equal(await dialog.locator("svg g.node").count(), PLAN_FLOW.nodes);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await flow.click();
    await dialog.waitFor();
    await page.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.locator("article.md").count(), 1, "the page stays on the artifact");

    // Switching files replaces the view.
    await openArtifact(page, "NOTES.md");
    await page.getByText("Nothing to draw here.").waitFor();
    assert.equal(await page.locator(".mermaid-diagram").count(), 0);
    assert.deepEqual(consoleErrors, []);
    await page.close();
  });

  it("says what to do when a listed file is gone, in words rather than JSON", async () => {
    const { page } = await open("/artifacts");
    await page.locator(`button.file[title="${projectDir}/GONE.md"]`).waitFor();
    if (!MOCK) rmSync(join(projectDir, "GONE.md"));
    await openArtifact(page, "GONE.md");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    const text = await alert.innerText();
    assert.match(text, /^File not found: .*Refresh/);
    assert.doesNotMatch(text, /[{}"]/);
    await page.getByRole("button", { name: "Refresh" }).click();
    if (!MOCK) await page.locator(`button.file[title="${projectDir}/GONE.md"]`).waitFor({ state: "detached" });
    await page.close();
  });
});

describe("configuration files page", { skip: skip() }, () => {
  it("lists the settings files and shows one as highlighted JSON", async () => {
    const { page, consoleErrors } = await open("/config");
    await page.getByText("Select a config file to view its contents").waitFor();
    const projectFile = page.locator(`button.file[title="${projectDir}/.claude/settings.json"]`);
    const localFile = page.locator(`button.file[title="${projectDir}/.claude/settings.local.json"]`);
    await projectFile.waitFor();
    assert.match(await projectFile.innerText(), /settings\.json\s+Project/);
    assert.match(await localFile.innerText(), /settings\.local\.json\s+Local/);

    await projectFile.click();
    await page.locator(".path", { hasText: `${projectDir}/.claude/settings.json` }).waitFor();
    const keys = await page.locator("pre.json .json-key").allTextContents();
    for (const k of ['"permissions"', '"allow"', '"model"', '"cleanupPeriodDays"', '"statusLine"']) assert.ok(keys.includes(k), `${k} in ${keys}`);
    assert.deepEqual(await page.locator("pre.json .json-string").allTextContents(), ['"Bash(npm test)"', '"sonnet"']);
    assert.deepEqual(await page.locator("pre.json .json-number").allTextContents(), ["30"]);
    assert.deepEqual(await page.locator("pre.json .json-boolean").allTextContents(), ["false"]);
    assert.deepEqual(await page.locator("pre.json .json-null").allTextContents(), ["null"]);
    await page.screenshot({ path: join(SHOTS, "config-files.png") });

    // A reload keeps the selection while the file is still listed.
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByRole("button", { name: "Refresh" }).and(page.locator(":enabled")).waitFor();
    assert.equal(await page.locator("button.file.selected").getAttribute("title"), `${projectDir}/.claude/settings.json`);
    assert.deepEqual(consoleErrors, []);
    await page.close();
  });
});
