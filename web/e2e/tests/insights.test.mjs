// The insights view against a real server whose PATH holds a fake `claude`
// (scripts/e2e-real.sh puts one there and sets QUORLANT_E2E_FAKE_AGENT):
// generating shows the task, then the stored insight rendered as Markdown;
// the prompt preview shows the prompt and closes with Escape; the skill
// editor creates a skill that the type selector then offers.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { apiGet, apiStatus, launch, openPage, serverUrl } from "../lib.mjs";

const ROOT = serverUrl();
const enabled = process.env.QUORLANT_E2E_FAKE_AGENT === "1";
let browser;

before(async () => {
  if (enabled) browser = await launch();
});
after(async () => {
  await browser?.close();
});

describe("insights", { skip: !enabled && "needs a real server with a fake agent on PATH" }, () => {
  it("generates an insight through the fake agent and shows it", async () => {
    const before = (await apiGet(ROOT, "/insights")).insights.length;
    const { page } = await openPage(browser, ROOT + "/insights");
    await page.getByText("Generate an insight to").first().waitFor();
    await page.locator('select[aria-label="Agent"]').selectOption("claude");
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    // The fake agent's Markdown, rendered.
    const heading = page.locator("article.md h2", { hasText: "Fake insight" });
    await heading.waitFor({ timeout: 30_000 });
    assert.match(await page.locator("article.md").innerText(), /written by the fake agent/);
    assert.equal(await page.locator(".item").count(), before + 1);
    const stored = (await apiGet(ROOT, "/insights")).insights;
    assert.equal(stored.length, before + 1);
    assert.equal(stored[0].model, "fake-model");
    await page.screenshot({ path: process.env.QUORLANT_E2E_INSIGHTS_SCREENSHOT || "/tmp/quorlant-insights.png" });
  });

  it("shows the full prompt and closes its preview with Escape", async () => {
    const { page } = await openPage(browser, ROOT + "/insights");
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Full Prompt Preview" });
    await dialog.locator("pre.prompt").waitFor({ timeout: 30_000 });
    assert.match(await dialog.locator("pre.prompt").innerText(), /## Date: \d{4}-\d{2}-\d{2}/);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 5_000 });
    assert.equal(new URL(page.url()).pathname, "/insights");
    await page.close();
  });

  it("creates a skill from the editor and offers it as a type", async () => {
    const { page } = await openPage(browser, ROOT + "/insights");
    await page.getByTitle("Create a new prompt type").click();
    await page.getByPlaceholder("e.g. Weekly Review").fill("Weekly Review!");
    assert.equal(await page.getByPlaceholder("e.g. weekly_review").inputValue(), "weekly_review");
    await page.getByRole("button", { name: "Save" }).click();
    assert.equal(await page.getByText("Instruction is required").count(), 1);
    await page.getByPlaceholder("The system instruction sent to the AI agent. Supports Markdown...").fill("Review the week.");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator('[role="dialog"]').waitFor({ state: "detached" });
    assert.equal(await page.locator('select[aria-label="Insight type"]').inputValue(), "weekly_review");
    const skill = await apiGet(ROOT, "/skills/weekly_review");
    assert.equal(skill.instruction, "Review the week.");
    assert.equal(await apiStatus(ROOT, "DELETE", "/skills/weekly_review"), 204);
  });
});
