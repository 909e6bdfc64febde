// The side pages: a pinned message listed on the pinned page and reached
// from it, a deleted session found in the trash and restored, the
// confirmations in front of the permanent deletes, and (on a real server) a
// ChatGPT export imported with its progress shown. On a real server every
// session these tests touch is made here (uploaded or imported) and deleted
// for good at the end, so the archive's own sessions are left as they were;
// the mock lends some of its generated sessions instead.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { crc32 } from "node:zlib";
import { apiGet, apiStatus, launch, openPage, serverUrl } from "../lib.mjs";
import { KNOWN_PHRASE } from "../fixtures.mjs";

const ROOT = serverUrl();
const MOCK = process.env.QUORLANT_E2E_MOCK_HOOKS === "1";
const realOnly = () => (MOCK ? "the mock server has no upload or import endpoints" : false);
const RUN = randomUUID().slice(0, 8);
const LONG_TAIL = "x".repeat(320);

let browser;
const made = new Set();
before(async () => {
  browser = await launch();
});
after(async () => {
  // Nothing of these tests stays behind: the mock's lent sessions come back
  // under their own names, and what was made on a real server is trashed
  // and deleted for good.
  for (const [id, name] of lent) {
    await apiStatus(ROOT, "POST", `/sessions/${id}/restore`);
    await apiStatus(ROOT, "PATCH", `/sessions/${id}/rename`, { display_name: name });
  }
  for (const id of made) {
    await apiStatus(ROOT, "DELETE", `/sessions/${encodeURIComponent(id)}`);
    await apiStatus(ROOT, "DELETE", `/sessions/${encodeURIComponent(id)}/permanent`);
  }
  await browser?.close();
});

function authHeaders() {
  const token = process.env.QUORLANT_E2E_TOKEN;
  return token ? { Authorization: `Bearer ${token}` } : {};
}

/** A Claude Code transcript of alternating turns, as the agent writes it. */
function transcript(sessionId, turns) {
  const start = Date.now() - 3 * 3600_000;
  let parent = null;
  return turns
    .map((text, i) => {
      const uuid = randomUUID();
      const role = i % 2 === 0 ? "user" : "assistant";
      const message =
        role === "user"
          ? { role, content: text }
          : { id: `msg_${i}`, type: "message", role, model: "claude-sonnet-4", content: [{ type: "text", text }] };
      const line = {
        parentUuid: parent,
        isSidechain: false,
        userType: "external",
        cwd: "/home/dev/side-pages",
        sessionId,
        version: "2.0.14",
        type: role,
        message,
        uuid,
        timestamp: new Date(start + i * 30_000).toISOString(),
      };
      parent = uuid;
      return JSON.stringify(line);
    })
    .join("\n");
}

/**
 * A session of its own for a test, named `name`, with the given later turns
 * on a real server (uploaded) and with at least two turns each way in the
 * mock (one of its generated sessions, renamed). Answers its record.
 */
async function newSession(name, turns = ["Sure.", "Thanks", "Welcome."]) {
  if (!MOCK) return apiGet(ROOT, `/sessions/${await uploadSession(name, turns)}`);
  const { sessions } = await apiGet(ROOT, "/sessions?limit=500");
  // From the old end of the list, away from the sessions other tests look for.
  const s = sessions
    .reverse()
    .find((x) => !lent.has(x.id) && x.message_count >= 4 && x.user_message_count >= 2 && !(x.first_message ?? "").includes(KNOWN_PHRASE));
  lent.set(s.id, s.display_name ?? null);
  assert.equal(await apiStatus(ROOT, "PATCH", `/sessions/${s.id}/rename`, { display_name: name }), 200);
  return apiGet(ROOT, `/sessions/${s.id}`);
}
// The mock's sessions lent to these tests, with the names they had.
const lent = new Map();

/** Uploads a new session; answers its ID. */
async function uploadSession(firstMessage, turns = []) {
  const id = randomUUID();
  const form = new FormData();
  form.append("file", new Blob([transcript(id, [firstMessage, ...turns])]), `${id}.jsonl`);
  const res = await fetch(`${ROOT}/api/v1/sessions/upload?project=side-pages-${RUN}`, {
    method: "POST",
    headers: { ...authHeaders(), Origin: new URL(ROOT).origin },
    body: form,
  });
  assert.equal(res.status, 200, await res.text());
  made.add(id);
  return id;
}

/** A ZIP archive of stored (uncompressed) files. */
function zip(files) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const nameBuf = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    locals.push(local, nameBuf, data);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt16LE(0x21, 14);
    entry.writeUInt32LE(crc, 16);
    entry.writeUInt32LE(data.length, 20);
    entry.writeUInt32LE(data.length, 24);
    entry.writeUInt16LE(nameBuf.length, 28);
    entry.writeUInt32LE(offset, 42);
    central.push(entry, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(files).length, 8);
  end.writeUInt16LE(Object.keys(files).length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

/** A ChatGPT data export of n conversations of two turns each (one turn would hide them from the list). */
function chatgptExport(n) {
  const conversations = Array.from({ length: n }, (_, i) => ({
    conversation_id: `side-${RUN}-${i}`,
    title: `Imported chat ${RUN} ${i}`,
    create_time: Math.floor(Date.now() / 1000) - 86_400 + i,
    current_node: "d",
    mapping: {
      a: { parent: null, message: { author: { role: "user" }, content: { content_type: "text", parts: [`question ${i}`] } } },
      b: { parent: "a", message: { author: { role: "assistant" }, content: { content_type: "text", parts: [`answer ${i}`] } } },
      c: { parent: "b", message: { author: { role: "user" }, content: { content_type: "text", parts: ["and then?"] } } },
      d: { parent: "c", message: { author: { role: "assistant" }, content: { content_type: "text", parts: ["that is all"] } } },
    },
  }));
  return zip({ "conversations.json": JSON.stringify(conversations) });
}

/** A page that also collects console errors. */
async function open(path) {
  const opened = await openPage(browser, ROOT + path);
  opened.consoleErrors = [];
  opened.page.on("console", (m) => {
    // The mock answers 501 to the endpoints it lacks (openers and the like).
    if (m.type() === "error" && !(MOCK && /status of 501/.test(m.text()))) opened.consoleErrors.push(m.text());
  });
  return opened;
}

async function openSession(id) {
  const opened = await open(`/sessions/${encodeURIComponent(id)}`);
  await opened.page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
  return opened;
}

/** Saves a screenshot when QUORLANT_E2E_SHOTS names a folder for them. */
async function shot(page, name) {
  const dir = process.env.QUORLANT_E2E_SHOTS;
  if (dir) await page.screenshot({ path: `${dir}/${name}.png` });
}

const trashIds = async () => (await apiGet(ROOT, "/trash")).sessions.map((s) => s.id);
const card = (page, id) => page.locator(`[data-testid="trash-card"][data-session-id="${id}"]`);

describe("side pages", () => {
  it("lists a pinned message and jumps back to it", async () => {
    const first = `Pinned page check ${RUN}`;
    const { id } = await newSession(first, [
      "First answer.",
      "Second question",
      `The **answer** worth keeping [tool_use: Read] ${LONG_TAIL}`,
    ]);
    const { page, consoleErrors } = await openSession(id);
    // The long answer on a real server; in the mock, its second row.
    const ordinal = MOCK ? await page.locator(".msg-row").nth(1).getAttribute("data-ordinal") : "3";
    const msg = page.locator(`.msg-row[data-ordinal="${ordinal}"]`);
    await msg.hover();
    await msg.getByRole("button", { name: "Pin message" }).click();
    await msg.getByRole("button", { name: "Unpin message" }).waitFor();

    await page.getByRole("button", { name: "Pinned" }).first().click();
    await page.waitForURL(/\/pinned$/);
    const pin = page.locator('[data-testid="pin-card"]', { hasText: first });
    await pin.waitFor();
    assert.match(await pin.textContent(), new RegExp(`#${ordinal}`));
    if (!MOCK) {
      // The preview drops the tool marker and stops at 300 characters.
      const preview = (await pin.locator(".preview").textContent()).trim();
      assert.equal(Array.from(preview).length, 300);
      assert.ok(preview.startsWith("The **answer** worth keeping  x"), preview);
      assert.ok(preview.endsWith("…"));
      // Expanded, the whole message is rendered as Markdown.
      await pin.getByRole("button", { name: "Expand" }).click();
      await shot(page, "pinned");
      assert.equal(await pin.locator(".markdown strong").textContent(), "answer");
      await pin.getByRole("button", { name: "Collapse" }).click();
    }

    await pin.getByTitle("Go to message").click();
    await page.waitForURL((u) => u.pathname === `/sessions/${encodeURIComponent(id)}` && u.search === `?msg=${ordinal}`);
    await page.locator(`.msg-row.selected[data-ordinal="${ordinal}"]`).waitFor({ timeout: 30_000 });

    // Unpinning on the pinned page removes the card and the pin.
    await page.getByRole("button", { name: "Pinned" }).first().click();
    await pin.getByTitle("Unpin").click();
    await pin.waitFor({ state: "detached" });
    assert.deepEqual((await apiGet(ROOT, `/sessions/${id}/pins`)).pins, []);
    assert.deepEqual([...browser.errors, ...consoleErrors], []);
    await page.close();
  });

  it("moves a session to the trash and restores it from there", async () => {
    const name = `Trash and restore ${RUN}`;
    const { id, user_message_count: turns } = await newSession(name);
    const { id: other } = await newSession(`Still here ${RUN}`);
    const { page, consoleErrors } = await openSession(id);
    await page.keyboard.press("Delete");
    await page.getByRole("dialog", { name: "Delete Session" }).getByRole("button", { name: "Move to Trash" }).click();
    await page.getByRole("button", { name: "Undo" }).waitFor();
    assert.ok((await trashIds()).includes(id));

    // The delete dialog's link leads to the trash page (and deletes nothing).
    await page.goto(`${ROOT}/sessions/${other}`);
    await page.locator('[data-testid="message-list"][data-loaded="true"]').waitFor({ timeout: 30_000 });
    await page.keyboard.press("Delete");
    await page.getByRole("dialog", { name: "Delete Session" }).getByRole("link", { name: "Trash page" }).click();
    await page.waitForURL(/\/trash$/);
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.ok(!(await trashIds()).includes(other));

    const c = card(page, id);
    await c.waitFor();
    assert.match(await c.textContent(), new RegExp(`${name}[\\s\\S]*${turns.toLocaleString("en-US")} msgs[\\s\\S]*deleted just now`));
    await c.getByRole("button", { name: "Restore" }).click();
    await c.waitFor({ state: "detached" });
    assert.ok(!(await trashIds()).includes(id));
    assert.equal((await apiGet(ROOT, `/sessions/${id}`)).id, id);
    assert.deepEqual([...browser.errors, ...consoleErrors], []);
    await page.close();
  });

  it("asks before Delete Forever and Empty Trash: cancel keeps, confirm removes", async () => {
    const gone = `Delete forever ${RUN}`;
    const { id: a, message_count: messages } = await newSession(gone);
    const { id: b } = await newSession(`Emptied ${RUN}`);
    for (const id of [a, b]) assert.equal(await apiStatus(ROOT, "DELETE", `/sessions/${id}`), 204);
    const { page, consoleErrors } = await open("/trash");

    await card(page, a).getByRole("button", { name: "Delete Forever" }).click();
    let dialog = page.getByRole("dialog", { name: "Delete Forever" });
    await shot(page, "trash-delete-forever");
    assert.match(await dialog.textContent(), new RegExp(`Permanently delete ${gone}\\?[\\s\\S]*${messages.toLocaleString("en-US")} messages[\\s\\S]*cannot be undone`));
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.ok((await trashIds()).includes(a));
    await card(page, a).waitFor();

    await card(page, a).getByRole("button", { name: "Delete Forever" }).click();
    await dialog.getByRole("button", { name: "Delete Forever" }).click();
    await card(page, a).waitFor({ state: "detached" });
    assert.ok(!(await trashIds()).includes(a));
    const res = await fetch(`${ROOT}/api/v1/sessions/${a}`, { headers: authHeaders() });
    assert.equal(res.status, 404);

    // Empty Trash names what goes; Escape keeps it all.
    await page.getByRole("button", { name: "Empty Trash" }).click();
    dialog = page.getByRole("dialog", { name: "Empty Trash" });
    await shot(page, "trash-empty");
    assert.match(await dialog.textContent(), new RegExp(`Emptied ${RUN}`));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.ok((await trashIds()).includes(b));

    await page.getByRole("button", { name: "Empty Trash" }).click();
    await dialog.getByRole("button", { name: "Empty Trash" }).click();
    await page.getByText("Trash is empty").waitFor();
    assert.deepEqual(await trashIds(), []);
    assert.deepEqual([...browser.errors, ...consoleErrors], []);
    await page.close();
  });

  it("imports a ChatGPT export, showing its progress, and lists what it imported", { skip: realOnly() }, async () => {
    const count = 12;
    const { page, consoleErrors } = await open("/settings");
    // A slow network: the import's stream reaches the page one event at a
    // time, so each progress state is on screen long enough to be seen.
    await page.evaluate(() => {
      const real = window.fetch.bind(window);
      window.fetch = async (input, init) => {
        const res = await real(input, init);
        if (!String(input).includes("/api/v1/import/") || !res.body) return res;
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        const encoder = new TextEncoder();
        let buffer = "";
        const body = new ReadableStream({
          async pull(controller) {
            for (;;) {
              const cut = buffer.indexOf("\n\n");
              if (cut !== -1) {
                await new Promise((r) => setTimeout(r, 120));
                controller.enqueue(encoder.encode(buffer.slice(0, cut + 2)));
                buffer = buffer.slice(cut + 2);
                return;
              }
              const { done, value } = await reader.read();
              if (done) {
                if (buffer) controller.enqueue(encoder.encode(buffer));
                controller.close();
                return;
              }
              buffer += decoder.decode(value, { stream: true });
            }
          },
        });
        return new Response(body, { status: res.status, headers: res.headers });
      };
      window.__progress = [];
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="import-progress"]');
        const text = el?.textContent.trim();
        if (text && window.__progress.at(-1) !== text) window.__progress.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });

    await page.getByRole("tab", { name: "Sync" }).click();
    await page.getByRole("button", { name: "Import", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Import Conversations" });
    await dialog.getByRole("radio", { name: "ChatGPT" }).click();
    // A file of the wrong kind is refused before anything is sent.
    await dialog.locator('input[type="file"]').setInputFiles({ name: "conversations.json", mimeType: "application/json", buffer: Buffer.from("[]") });
    await dialog.getByText("Expected .zip file").waitFor();
    await dialog.locator('input[type="file"]').setInputFiles({ name: "chatgpt-export.zip", mimeType: "application/zip", buffer: chatgptExport(count) });
    await dialog.getByText("chatgpt-export.zip").waitFor();
    await dialog.getByRole("button", { name: "Import", exact: true }).click();

    await dialog.locator('[data-testid="import-progress"]').waitFor();
    await shot(page, "import-progress");
    const result = dialog.locator('[data-testid="import-result"]');
    await result.waitFor({ timeout: 60_000 });
    await shot(page, "import-result");
    for (let i = 0; i < count; i++) made.add(`chatgpt:side-${RUN}-${i}`);
    const seen = await page.evaluate(() => window.__progress);
    assert.ok(seen.includes("1 conversation processed..."), seen.join(" | "));
    assert.ok(seen.includes(`${count} conversations processed...`), seen.join(" | "));
    assert.ok(seen.includes("Rebuilding search index..."), seen.join(" | "));
    const text = await result.textContent();
    assert.match(text, new RegExp(`${count} conversations processed`));
    assert.match(text, new RegExp(`${count}\\s*new`));
    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.waitFor({ state: "detached" });

    // The imported conversations are sessions of the list now.
    await page.goto(`${ROOT}/sessions?project=chatgpt.com`);
    await page.locator(".row", { hasText: `Imported chat ${RUN} 0` }).first().waitFor({ timeout: 30_000 });
    assert.deepEqual([...browser.errors, ...consoleErrors], []);
    await page.close();
  });
});
