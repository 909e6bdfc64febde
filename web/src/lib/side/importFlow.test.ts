import { describe, expect, it, vi } from "vitest";
import type { ImportCallbacks, ImportStats } from "../api/side";
import { extensionError, fileSize, ImportFlow, progressText, providerOf } from "./importFlow.svelte";

const zip = new File(["PK"], "export.ZIP");
const json = new File(["[]"], "conversations.json");

describe("import dialog texts", () => {
  it.each([
    ["claude-ai", "conversations.json", null],
    ["claude-ai", "Export.ZIP", null],
    ["claude-ai", "notes.txt", "Expected .json or .zip file"],
    ["chatgpt", "export.zip", null],
    ["chatgpt", "conversations.json", "Expected .zip file"],
    ["chatgpt", "zip", "Expected .zip file"],
  ] as const)("%s accepts %s: %s", (provider, name, want) => {
    expect(extensionError(providerOf(provider), name)).toBe(want);
  });

  it.each([
    [0, "0.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
  ])("size %i is %s", (bytes, want) => {
    expect(fileSize(bytes)).toBe(want);
  });

  it.each([
    [null, false, "Importing conversations..."],
    [{ imported: 1, updated: 0, skipped: 0, errors: 0 }, false, "1 conversation processed..."],
    [{ imported: 2, updated: 3, skipped: 4, errors: 1 }, false, "10 conversations processed..."],
    [{ imported: 2, updated: 0, skipped: 0, errors: 0 }, true, "Rebuilding search index..."],
  ])("progress %j (indexing %s)", (p, indexing, want) => {
    expect(progressText(p, indexing)).toBe(want);
  });
});

/** A runner that the test finishes by hand, with the callbacks it was given. */
function manualRunner() {
  let settle!: { resolve: (r: ImportStats) => void; reject: (e: unknown) => void };
  let callbacks!: ImportCallbacks;
  const run = vi.fn(
    (_p: string, _f: File, cb: ImportCallbacks) =>
      new Promise<ImportStats>((resolve, reject) => {
        callbacks = cb;
        settle = { resolve, reject };
      }),
  );
  return { run, settle: () => settle, callbacks: () => callbacks };
}

describe("ImportFlow", () => {
  it("refuses a file the provider cannot read, and a provider change starts over", () => {
    const flow = new ImportFlow(vi.fn());
    flow.setProvider("chatgpt");
    expect(flow.choose(json)).toBe(false);
    expect(flow.error).toBe("Expected .zip file");
    expect(flow.file).toBeNull();
    expect(flow.choose(zip)).toBe(true);
    expect(flow.error).toBeNull();
    flow.setProvider("claude-ai");
    expect([flow.file, flow.error, flow.result]).toEqual([null, null, null]);
  });

  it("shows progress while it runs, holds the form still, and ends with the result", async () => {
    const r = manualRunner();
    const flow = new ImportFlow(r.run);
    flow.setProvider("chatgpt");
    flow.choose(zip);
    const done = flow.start();
    expect(r.run).toHaveBeenCalledWith("chatgpt", zip, expect.anything());
    expect(flow.importing).toBe(true);
    expect(await flow.start()).toBeNull(); // a second click does nothing
    expect(r.run).toHaveBeenCalledTimes(1);

    flow.setProvider("claude-ai");
    flow.clearFile();
    expect([flow.provider, flow.file]).toEqual(["chatgpt", zip]);

    r.callbacks().onProgress!({ imported: 1, updated: 0, skipped: 1, errors: 0 });
    expect(progressText(flow.progress, flow.indexing)).toBe("2 conversations processed...");
    r.callbacks().onIndexing!();
    expect(progressText(flow.progress, flow.indexing)).toBe("Rebuilding search index...");

    r.settle().resolve({ imported: 1, updated: 0, skipped: 1, errors: 0 });
    expect(await done).toEqual({ imported: 1, updated: 0, skipped: 1, errors: 0 });
    expect([flow.importing, flow.indexing, flow.error]).toEqual([false, false, null]);
    expect(flow.result).toEqual({ imported: 1, updated: 0, skipped: 1, errors: 0 });

    flow.reset(); // "Import more"
    expect([flow.file, flow.result, flow.provider]).toEqual([null, null, "chatgpt"]);
  });

  it("keeps the chosen file after a failure, so the user can retry", async () => {
    const r = manualRunner();
    const flow = new ImportFlow(r.run);
    flow.choose(json);
    const done = flow.start();
    r.settle().reject(new Error("claude.ai export is not a JSON array"));
    expect(await done).toBeNull();
    expect(flow.error).toBe("claude.ai export is not a JSON array");
    expect(flow.file).toBe(json);
    expect(flow.importing).toBe(false);
  });
});
