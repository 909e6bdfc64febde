import { describe, expect, it } from "vitest";
import type { Message } from "../api/types";
import type { BlockKind } from "../stores/prefs.svelte";
import { buildDisplayItems, isHiddenMessage, itemKey, mainModel, type DisplayItem } from "./display";
import { computeToolOnly, pairToolCalls, parseSegments } from "./segments";

let nextId = 1;
function msg(ordinal: number, role: string, content: string, extra: Partial<Message> = {}): Message {
  return {
    id: nextId++,
    session_id: "s",
    ordinal,
    role,
    content,
    content_length: content.length,
    timestamp: `2025-01-01T00:00:${String(ordinal).padStart(2, "0")}Z`,
    has_tool_use: /^\[(Read|Bash)/m.test(content),
    ...extra,
  };
}

const ALL = new Set<BlockKind>(["user", "assistant", "thinking", "tool", "code"]);
const without = (...kinds: BlockKind[]) => new Set([...ALL].filter((k) => !kinds.includes(k)));

function build(messages: Message[], opts: { visible?: Set<BlockKind>; focused?: boolean; newestFirst?: boolean } = {}) {
  return buildDisplayItems(messages, {
    visible: opts.visible ?? ALL,
    focused: opts.focused ?? false,
    newestFirst: opts.newestFirst ?? false,
    // The uncached forms, so that tests do not share cache entries.
    segmentsOf: (m) => pairToolCalls(parseSegments(m.content, m.has_tool_use), m.tool_calls),
    toolOnly: computeToolOnly,
  });
}

/** A compact picture of the items: "u0", "a1", "tg[2,3,4]". */
function shape(items: DisplayItem[]): string[] {
  return items.map((it) =>
    it.kind === "tool-group" ? `tg[${it.ordinals.join(",")}]` : `${it.message.role[0]}${it.message.ordinal}`,
  );
}

describe("buildDisplayItems", () => {
  const turn = [
    msg(0, "user", "Fix it"),
    msg(1, "assistant", "plan"),
    msg(2, "assistant", "[Read: a.go]"),
    msg(3, "assistant", "[Bash: t]\n$ go test"),
    msg(4, "assistant", "[Read: b.go]"),
    msg(5, "assistant", "done"),
    msg(6, "user", "thanks"),
  ];

  it("groups consecutive tool-only messages", () => {
    const items = build(turn);
    expect(shape(items)).toEqual(["u0", "a1", "tg[2,3,4]", "a5", "u6"]);
    const g = items[2];
    expect(g.kind === "tool-group" && g.timestamp).toBe(turn[2].timestamp);
  });

  it("does not group when tool blocks are hidden", () => {
    expect(shape(build(turn, { visible: without("tool") }))).toEqual(["u0", "a1", "a5", "u6"]);
  });

  it("focused mode keeps users and each turn's last answer not followed by tools", () => {
    expect(shape(build(turn, { focused: true }))).toEqual(["u0", "a5", "u6"]);
    const unfinished = [msg(0, "user", "go"), msg(1, "assistant", "plan"), msg(2, "assistant", "[Read: a.go]")];
    expect(shape(build(unfinished, { focused: true }))).toEqual(["u0"]);
  });

  it("focused mode with filters counts only visible answers", () => {
    const list = [
      msg(0, "user", "q"),
      msg(1, "assistant", "text answer"),
      msg(2, "assistant", "[Thinking]\nonly a thought\n[/Thinking]"),
      msg(3, "user", "q2"),
    ];
    // Assistant text hidden: the thought is the only visible candidate.
    expect(shape(build(list, { focused: true, visible: without("assistant") }))).toEqual(["u0", "a2", "u3"]);
  });

  it("block filters keep tool groups and messages with a visible block", () => {
    const list = [
      msg(0, "user", "q"),
      msg(1, "assistant", "[Thinking]\nhm\n[/Thinking]\nanswer"),
      msg(2, "assistant", "```go\nx\n```"),
      msg(3, "assistant", "[Read: a.go]"),
    ];
    expect(shape(build(list, { visible: new Set<BlockKind>(["code", "tool"]) }))).toEqual(["a2", "tg[3]"]);
    // Without tool blocks nothing is grouped, and the tool-only message has nothing visible.
    expect(shape(build(list, { visible: new Set<BlockKind>(["thinking"]) }))).toEqual(["a1"]);
  });

  it("newest first reverses the rows", () => {
    expect(shape(build(turn, { newestFirst: true }))).toEqual(["u6", "a5", "tg[2,3,4]", "a1", "u0"]);
  });

  it("never shows system messages and agent plumbing", () => {
    const list = [
      msg(0, "user", "<command-name>/clear</command-name>\n<command-message>clear</command-message>"),
      msg(1, "user", "  This session is being continued from a previous conversation"),
      msg(2, "assistant", "hidden", { is_system: true }),
      msg(3, "user", "[Request interrupted by user]"),
      msg(4, "user", "real question"),
    ];
    expect(list.map(isHiddenMessage)).toEqual([true, true, true, true, false]);
    expect(shape(build(list))).toEqual(["u4"]);
  });
});

describe("itemKey and mainModel", () => {
  it("keys rows by session and first ordinal", () => {
    const items = build([msg(7, "user", "x"), msg(8, "assistant", "[Read: a]")]);
    expect(items.map((it) => itemKey("s1", it))).toEqual(["s1-m-7", "s1-tg-8"]);
  });

  it("picks the most used assistant model, ties by name", () => {
    const a = (o: number, model: string) => msg(o, "assistant", "x", { model });
    expect(mainModel([a(0, "m2"), a(1, "m1"), a(2, "m2"), msg(3, "user", "u", { model: "m1" })])).toBe("m2");
    expect(mainModel([a(0, "zeta"), a(1, "alpha")])).toBe("alpha");
    expect(mainModel([])).toBe("");
  });
});
