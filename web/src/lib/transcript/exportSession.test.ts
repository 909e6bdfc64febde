import { describe, expect, it, vi } from "vitest";
import { exportFilename, exportSession, type ExportDeps } from "./exportSession";

describe("exportFilename", () => {
  it.each([
    ['attachment; filename="my_proj-20240501.html"', "my_proj-20240501.html"],
    ['attachment; filename="a\\"b.html"', 'a"b.html'],
    ["attachment; filename=plain.html; x=1", "plain.html"],
    ["attachment", "session-codex:abc.md"],
    [null, "session-codex:abc.md"],
  ])("%s", (header, want) => {
    expect(exportFilename(header, "codex:abc")).toBe(want);
  });
});

function deps(token: string, res?: Response): ExportDeps & { saved: [Blob, string][]; opened: string[] } {
  const saved: [Blob, string][] = [];
  const opened: string[] = [];
  return {
    saved,
    opened,
    token: () => token,
    url: (id) => `http://h/api/v1/sessions/${encodeURIComponent(id)}/export`,
    openTab: (u) => opened.push(u),
    fetch: vi.fn(async () => res ?? new Response("")),
    save: (b, n) => saved.push([b, n]),
  };
}

describe("exportSession", () => {
  it("opens the export in a new tab without a token", async () => {
    const d = deps("");
    await exportSession("codex:a b", d);
    expect(d.opened).toEqual(["http://h/api/v1/sessions/codex%3Aa%20b/export"]);
    expect(d.fetch).not.toHaveBeenCalled();
    expect(d.saved).toEqual([]);
  });

  it("fetches with the token and saves under the server's name", async () => {
    const res = new Response("<html>page</html>", {
      headers: { "Content-Disposition": 'attachment; filename="p-20240501.html"' },
    });
    const d = deps("tok", res);
    await exportSession("s1", d);
    expect(d.fetch).toHaveBeenCalledWith("http://h/api/v1/sessions/s1/export", {
      headers: { Authorization: "Bearer tok" },
    });
    expect(d.opened).toEqual([]);
    expect(d.saved).toHaveLength(1);
    expect(d.saved[0][1]).toBe("p-20240501.html");
    expect(await d.saved[0][0].text()).toBe("<html>page</html>");
  });

  it("raises the status of a failed answer and saves nothing", async () => {
    const d = deps("tok", new Response("nope", { status: 404 }));
    await expect(exportSession("s1", d)).rejects.toThrow("Export failed: 404");
    expect(d.saved).toEqual([]);
  });
});
