import { describe, expect, it } from "vitest";
import { ApiError } from "../api/client";
import { ArtifactFetchError, type ArtifactProject, type ConfigFile } from "../api/artifacts";
import { ArtifactsStore } from "./artifacts.svelte";
import { ConfigFilesStore } from "./configfiles.svelte";
import { failureText, formatSize, highlightJson, scopeLabel } from "./format";

/** A promise the test settles by hand, to make answers arrive out of order. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const project = (dir: string, ...files: string[]): ArtifactProject => ({
  dir,
  name: dir.split("/").at(-1)!,
  files: files.map((f) => ({ name: f, path: `${dir}/${f}`, size: 10 })),
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
  ])("%d bytes → %s", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
});

describe("highlightJson", () => {
  const classed = (value: unknown) =>
    highlightJson(value)
      .filter((t) => t.cls)
      .map((t) => `${t.cls}:${t.text}`);

  it("tells keys from strings, numbers, booleans and null", () => {
    expect(classed({ a: [1, "x"], b: null })).toEqual(['json-key:"a"', "json-number:1", 'json-string:"x"', 'json-key:"b"', "json-null:null"]);
    expect(classed({ "n:1": "true, 2", t: true, f: false, e: -1.5e3 })).toEqual([
      'json-key:"n:1"',
      'json-string:"true, 2"',
      'json-key:"t"',
      "json-boolean:true",
      'json-key:"f"',
      "json-boolean:false",
      'json-key:"e"',
      "json-number:-1500",
    ]);
  });

  it("keeps the indented text whole, escaped quotes and markup included", () => {
    const value = { env: { X: '<script>"q"</script>' }, list: [] };
    expect(highlightJson(value).map((t) => t.text).join("")).toBe(JSON.stringify(value, null, 2));
    expect(classed(value)).toContain('json-string:"<script>\\"q\\"</script>"');
  });
});

describe("failureText", () => {
  it.each([
    ["the server's reason as a sentence", new ApiError(500, '{"error":"querying project file paths: disk I/O error"}'), "Querying project file paths: disk I/O error."],
    ["no raw JSON when there is no reason", new ApiError(502, '{"detail":{"x":1}}'), "Failed to load artifacts"],
    ["plain-text answers", new ApiError(503, "request timeout"), "Request timeout."],
    ["a missing token", new ApiError(401, "Unauthorized"), "The server asks for an access token. Enter it in Settings, then try again."],
    ["an unreachable server", new TypeError("Failed to fetch"), "Could not reach the server. Check that quorlant is running, then press Refresh."],
    ["a file gone since the list was made", new ArtifactFetchError(404, "file not found"), "File not found: it may have been moved or deleted. Press Refresh to update the list."],
    ["a file too large to show", new ArtifactFetchError(413, "file too large (2000000 bytes, max 1MB)"), "File too large (2000000 bytes, max 1MB) (artifact fetch 413)"],
    ["anything else", new Error("boom"), "Failed to load artifacts"],
  ])("%s", (_, error, want) => {
    expect(failureText(error, "Failed to load artifacts")).toBe(want);
  });
});

describe("ArtifactsStore", () => {
  it("expands the first project after a load only when none is expanded", async () => {
    let answer = [project("/p/one", "PLAN.md"), project("/p/two", "NOTES.md")];
    const store = new ArtifactsStore({ listArtifacts: async () => ({ projects: answer }), getArtifactContent: async () => "" });
    await store.load();
    expect([...store.expandedProjects]).toEqual(["/p/one"]);
    store.toggleProject("/p/one");
    store.toggleProject("/p/two");
    answer = [project("/p/zero", "A.md"), ...answer];
    await store.load();
    expect([...store.expandedProjects]).toEqual(["/p/two"]);
  });

  it("keeps the newest list when answers arrive out of order", async () => {
    const first = deferred<{ projects: ArtifactProject[] }>();
    const second = deferred<{ projects: ArtifactProject[] }>();
    const queue = [first, second];
    const store = new ArtifactsStore({ listArtifacts: () => queue.shift()!.promise, getArtifactContent: async () => "" });
    const a = store.load();
    const b = store.load();
    second.resolve({ projects: [project("/new", "NEW.md")] });
    await b;
    first.reject(new ApiError(500, '{"error":"old failure"}'));
    await a;
    expect(store.projects.map((p) => p.dir)).toEqual(["/new"]);
    expect(store.error).toBeNull();
    expect(store.loading).toBe(false);
  });

  it("shows the file that was chosen last, and a file's failure in place", async () => {
    const slow = deferred<string>();
    const store = new ArtifactsStore({
      listArtifacts: async () => ({ projects: [] }),
      getArtifactContent: (path) => (path.endsWith("SLOW.md") ? slow.promise : path.endsWith("GONE.md") ? Promise.reject(new ArtifactFetchError(404, "file not found")) : Promise.resolve("# fast")),
    });
    const [p] = [project("/p", "SLOW.md", "FAST.md", "GONE.md")];
    const a = store.selectFile(p.files[0]);
    await store.selectFile(p.files[1]);
    slow.resolve("# slow");
    await a;
    expect(store.selectedFile?.name).toBe("FAST.md");
    expect(store.fileContent).toBe("# fast");
    await store.selectFile(p.files[2]);
    expect(store.fileContent).toBeNull();
    expect(store.fileError).toMatch(/^File not found/);
    expect(store.fileLoading).toBe(false);
  });
});

describe("ConfigFilesStore", () => {
  const file = (path: string, scope = "project"): ConfigFile => ({ path, scope, project: "p", content: {} });

  it("keeps the selection across a reload while its path is still listed", async () => {
    let files = [file("/h/.claude/settings.json", "global"), file("/p/.claude/settings.local.json", "local")];
    const store = new ConfigFilesStore({ listConfigFiles: async () => ({ files }) });
    await store.load();
    store.select("/p/.claude/settings.local.json");
    files = [file("/p/.claude/settings.local.json", "local")];
    await store.load();
    expect(store.selected?.path).toBe("/p/.claude/settings.local.json");
    files = [file("/h/.claude/settings.json", "global")];
    await store.load();
    expect(store.selected).toBeNull();
  });

  it("reports a failed load as a sentence and keeps the previous list", async () => {
    let fail = false;
    const store = new ConfigFilesStore({
      listConfigFiles: async () => {
        if (fail) throw new ApiError(500, "");
        return { files: [file("/a.json")] };
      },
    });
    await store.load();
    fail = true;
    await store.load();
    expect(store.error).toBe("Failed to load config files");
    expect(store.files).toHaveLength(1);
  });

  it.each([
    ["global", "Global"],
    ["project", "Project"],
    ["local", "Local"],
    ["enterprise", "Local"],
  ])("scope %s is shown as %s", (scope, want) => {
    expect(scopeLabel(scope)).toBe(want);
  });
});
