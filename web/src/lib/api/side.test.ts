import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFetch, installStorage, jsonResponse, type MemoryStorage } from "../testing/fakes";
import { importExport, type ImportStats } from "./side";

/** A streamed answer whose body arrives in exactly these chunks. */
function streamed(chunks: string[], contentType = "text/event-stream"): Response {
  const enc = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(enc.encode(chunk));
      c.close();
    },
  });
  return new Response(body, { status: 200, headers: { "Content-Type": contentType } });
}

const file = () => new File(["PK"], "export.zip", { type: "application/zip" });
const stats = (imported: number, updated = 0, skipped = 0, errors = 0): ImportStats => ({
  imported,
  updated,
  skipped,
  errors,
});

describe("importExport", () => {
  let storage: MemoryStorage;
  beforeEach(() => (storage = installStorage()));
  afterEach(() => vi.unstubAllGlobals());

  it("follows the event stream across chunk borders and CRLF line ends", async () => {
    // Blocks split mid-line and mid-"\r\n", a comment-only block and an
    // event without data that must be passed over.
    installFetch(() =>
      streamed([
        'event: progress\r\ndata: {"imported":1,"updated":0,"skip',
        'ped":0,"errors":0}\r',
        "\n\r\n: keep-alive\r\n\r\nevent: progress\n\n",
        'event: progress\ndata: {"imported":1,"updated":1,"skipped":1,"errors":1}\n\n',
        "event: indexing\ndata: {}\n\n",
        'event: done\ndata: {"imported":2,"updated":1,"skipped":1,"errors":1}\n\n',
        'event: progress\ndata: {"imported":99,"updated":0,"skipped":0,"errors":0}\n\n',
      ]),
    );
    const seen: (ImportStats | "indexing")[] = [];
    const result = await importExport("chatgpt", file(), {
      onProgress: (p) => seen.push(p),
      onIndexing: () => seen.push("indexing"),
    });
    expect(seen).toEqual([stats(1), stats(1, 1, 1, 1), "indexing"]);
    expect(result).toEqual(stats(2, 1, 1, 1));
  });

  it("sends the form to the provider's route with the stream header and the server's token", async () => {
    storage.setItem("quorlant-server-url", "https://remote.example");
    storage.setItem("quorlant-auth-token", "local-token");
    storage.setItem("quorlant-auth-token::https://remote.example", "remote-token");
    const calls = installFetch(() => jsonResponse(stats(1)));
    await importExport("claude-ai", new File(["[]"], "conversations.json"));
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe("https://remote.example/api/v1/import/claude-ai");
    expect(calls[0].method).toBe("POST");
    expect(calls[0].headers).toEqual({ Accept: "text/event-stream", Authorization: "Bearer remote-token" });
    const form = calls[0].body as unknown as FormData;
    expect((form.get("file") as File).name).toBe("conversations.json");
  });

  const failures: [string, () => Response, string][] = [
    [
      "a refused upload: the error of its JSON body",
      () => jsonResponse({ error: "chatgpt import requires a .zip file" }, 400),
      "chatgpt import requires a .zip file",
    ],
    [
      "a refusal in plain text: the status text, never the raw body",
      () => new Response("Unauthorized", { status: 401, statusText: "Unauthorized" }),
      "Unauthorized",
    ],
    ["a refusal without any text", () => new Response("", { status: 502 }), "Import failed (HTTP 502)"],
    [
      "an error event",
      () => streamed(['event: progress\ndata: {"imported":1}\n\nevent: error\ndata: {"error":"reading export: bad json"}\n\n']),
      "reading export: bad json",
    ],
    ["an error event without a message", () => streamed(["event: error\ndata: {}\n\n"]), "Import failed"],
    [
      "a stream that ends without done",
      () => streamed(['event: progress\ndata: {"imported":3}\n\n']),
      "Import stream ended without result",
    ],
    [
      "a done event that is no JSON",
      () => streamed(["event: done\ndata: <html>\n\n"]),
      "The server's answer to the import could not be read.",
    ],
  ];
  it.each(failures)("fails with a readable message for %s", async (_name, answer, message) => {
    installFetch(answer);
    await expect(importExport("chatgpt", file())).rejects.toThrow(new Error(message));
  });

  it("reads a last block that the stream did not end with a blank line", async () => {
    installFetch(() => streamed(['event: done\ndata: {"imported":4,"updated":0,"skipped":2,"errors":0}']));
    expect(await importExport("chatgpt", file())).toEqual(stats(4, 0, 2));
  });

  it("takes a JSON answer as the result, filling counts the server left out", async () => {
    installFetch(() => jsonResponse({ imported: 3, skipped: 1 }));
    const onProgress = vi.fn();
    expect(await importExport("chatgpt", file(), { onProgress })).toEqual(stats(3, 0, 1));
    expect(onProgress).not.toHaveBeenCalled();
  });

  it("turns a server that cannot be reached into advice", async () => {
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(importExport("chatgpt", file())).rejects.toThrow(/Could not reach the server/);
  });
});
