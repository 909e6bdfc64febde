import { describe, expect, it } from "vitest";
import { StreamParser, parseBlock, readEventStream, type StreamEvent } from "./sse";

describe("parseBlock", () => {
  it.each([
    ["event and data", "event: progress\ndata: {\"a\":1}", { event: "progress", data: '{"a":1}' }],
    ["data without space", "event: done\ndata:x", { event: "done", data: "x" }],
    ["several data lines", "event: log\ndata: one\ndata: two", { event: "log", data: "one\ntwo" }],
    ["no event name", "data: y", { event: "message", data: "y" }],
    ["no data", "event: polling", null],
    ["comment only", ": keep-alive", null],
  ])("%s", (_name, block, want) => {
    expect(parseBlock(block)).toEqual(want);
  });
});

describe("StreamParser", () => {
  const text = "event: progress\r\ndata: 1\r\n\r\nevent: polling\n\nevent: done\ndata: 2\n\n";

  it("gives the same events however the text is cut", () => {
    const whole = new StreamParser().push(text);
    expect(whole).toEqual([
      { event: "progress", data: "1" },
      { event: "done", data: "2" },
    ]);
    for (let size = 1; size < 8; size++) {
      const p = new StreamParser();
      const got: StreamEvent[] = [];
      for (let i = 0; i < text.length; i += size) got.push(...p.push(text.slice(i, i + size)));
      expect(got).toEqual(whole);
    }
  });

  it("flushes an unterminated last block only when asked", () => {
    const p = new StreamParser();
    expect(p.push("event: done\ndata: {}")).toEqual([]);
    expect(p.finish()).toEqual([{ event: "done", data: "{}" }]);
    expect(new StreamParser().finish()).toEqual([]);
  });
});

function body(chunks: string[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(enc.encode(ch));
      c.close();
    },
  });
}

describe("readEventStream", () => {
  it("stops at the final event", async () => {
    const seen: string[] = [];
    const ended = await readEventStream(
      body(["event: progress\ndata: 1\n\nevent: done\nda", "ta: 2\n\nevent: progress\ndata: 3\n\n"]),
      (ev) => {
        seen.push(ev.event + ":" + ev.data);
        return ev.event === "done";
      },
      true,
    );
    expect(ended).toBe(true);
    expect(seen).toEqual(["progress:1", "done:2"]);
  });

  it.each([
    [true, true],
    [false, false],
  ])("remainder flush %s → final event seen %s", async (flush, want) => {
    const ended = await readEventStream(body(["event: done\ndata: x"]), (ev) => ev.event === "done", flush);
    expect(ended).toBe(want);
  });

  it("decodes UTF-8 split across chunks", async () => {
    const bytes = new TextEncoder().encode("event: log\ndata: café ☕\n\n");
    const stream = new ReadableStream<Uint8Array>({
      start(c) {
        for (const b of bytes) c.enqueue(new Uint8Array([b]));
        c.close();
      },
    });
    const got: string[] = [];
    await readEventStream(stream, (ev) => (got.push(ev.data), false), true);
    expect(got).toEqual(["café ☕"]);
  });
});
