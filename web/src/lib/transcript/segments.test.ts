import { describe, expect, it } from "vitest";
import type { Message, ToolCall } from "../api/types";
import {
  TOOL_HEADER_NAMES, codeSpans, computeToolOnly, pairToolCalls, parseSegments, type Segment,
} from "./segments";
import { LRUCache } from "./lru";

const seg = (type: Segment["type"], content: string, label?: string): Segment =>
  label === undefined ? { type, content } : { type, content, label };

describe("parseSegments", () => {
  const cases: { name: string; text: string; tools?: boolean; want: Segment[] }[] = [
    { name: "plain text", text: "Hello\n\n", want: [seg("text", "Hello")] },
    { name: "empty", text: "", want: [] },
    {
      name: "closed thinking then answer",
      text: "[Thinking]\nidea\n[/Thinking]\nAnswer",
      want: [seg("thinking", "idea"), seg("text", "Answer")],
    },
    {
      name: "open thinking ends at a blank line",
      text: "[Thinking]\nfirst\n\nrest",
      want: [seg("thinking", "first"), seg("text", "rest")],
    },
    {
      name: "open thinking ends at a line starting with a bracket",
      text: "[Thinking]\nplan\n[Read: a.go]",
      tools: true,
      want: [seg("thinking", "plan"), seg("tool", "", "Read : a.go")],
    },
    {
      name: "adjacent thinking blocks merge",
      text: "[Thinking]\na\n[/Thinking]\n[Thinking]\nb\n[/Thinking]",
      want: [seg("thinking", "a\n\nb")],
    },
    {
      name: "thinking marker inside an inline code span stays text",
      text: "Use `[Thinking]` to mark thoughts",
      want: [seg("text", "Use `[Thinking]` to mark thoughts")],
    },
    {
      name: "bash header without tool use stays text",
      text: "[Bash: x]\n$ ls -la",
      tools: false,
      want: [seg("text", "[Bash: x]\n$ ls -la")],
    },
    {
      name: "bash header with tool use",
      text: "[Bash: x]\n$ ls -la",
      tools: true,
      want: [seg("tool", "$ ls -la", "Bash : x")],
    },
    {
      name: "bare headers",
      text: "[Bash]\n$ make\n[TaskList]\n[Entering Plan Mode]",
      tools: true,
      want: [seg("tool", "$ make", "Bash"), seg("tool", "", "TaskList"), seg("tool", "", "Entering Plan Mode")],
    },
    {
      name: "longer names win over their prefixes",
      text: "[TaskCreate: write docs]\n[TaskUpdate: #3 done]\n[Task: explore (Explore)]",
      tools: true,
      want: [
        seg("tool", "", "TaskCreate : write docs"),
        seg("tool", "", "TaskUpdate : #3 done"),
        seg("tool", "", "Task : explore (Explore)"),
      ],
    },
    {
      name: "agent and codex names map to common labels",
      text: "[Agent: x]\n[exec_command: ls]\n[apply_patch]",
      tools: true,
      want: [seg("tool", "", "Task : x"), seg("tool", "", "Bash : ls"), seg("tool", "", "Edit")],
    },
    {
      name: "todo list keeps its items as content",
      text: "[Todo List]\n  ✓ one\n  → two",
      tools: true,
      want: [seg("tool", "✓ one\n  → two", "Todo List")],
    },
    {
      name: "skill block",
      text: "[Skill: pdf]\nUse the tool.\n[/Skill]\nDone.",
      want: [seg("skill", "Use the tool.", "pdf"), seg("text", "Done.")],
    },
    {
      name: "skill block wins over the skill tool header at the same place",
      text: "[Skill: pdf]\nbody\n[/Skill]",
      tools: true,
      want: [seg("skill", "body", "pdf")],
    },
    {
      name: "code fence with language keeps its content unchanged",
      text: "Before\n```ts\nconst a = 1;\n```\nAfter",
      want: [seg("text", "Before"), seg("code", "const a = 1;\n", "ts"), seg("text", "After")],
    },
    {
      name: "thinking marker inside a code fence stays code",
      text: "```\n[Thinking]\nnot a thought\n```",
      want: [seg("code", "[Thinking]\nnot a thought\n")],
    },
    {
      name: "a tool header inside code fence: the fence starts first and wins",
      text: "Run:\n```sh\n[Bash: x]\n```",
      tools: true,
      want: [seg("text", "Run:"), seg("code", "[Bash: x]\n", "sh")],
    },
    {
      name: "unclosed backtick opens no span",
      text: "a ` b [Thinking]\nt\n[/Thinking]",
      want: [seg("text", "a ` b"), seg("thinking", "t")],
    },
    {
      name: "malformed: closing tag without opening stays text",
      text: "oops [/Thinking] here",
      want: [seg("text", "oops [/Thinking] here")],
    },
    {
      name: "malformed: unknown bracket label stays text",
      text: "[Note: remember]\nthis",
      tools: true,
      want: [seg("text", "[Note: remember]\nthis")],
    },
    {
      name: "text before a header loses trailing white space",
      text: "Let me check.   \n[Read: a.go]",
      tools: true,
      want: [seg("text", "Let me check."), seg("tool", "", "Read : a.go")],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(parseSegments(c.text, c.tools ?? false)).toEqual(c.want);
    });
  }

  it("recognises every header label the parsers write", () => {
    const labels = [
      "Read", "Write", "Edit", "Bash", "Glob", "Grep", "Task", "Tool", "Other", "TaskCreate", "TaskUpdate",
      "TaskGet", "TaskList", "Skill", "SendMessage", "Question", "Todo List", "Entering Plan Mode",
      "Exiting Plan Mode", "Patch", "Undo", "Find", "Web", "List",
    ];
    for (const label of labels) {
      expect(TOOL_HEADER_NAMES).toContain(label);
      const segs = parseSegments(`[${label}: detail]`, true);
      expect(segs, label).toHaveLength(1);
      expect(segs[0].type, label).toBe("tool");
    }
  });
});

describe("codeSpans", () => {
  it.each([
    ["`a` and ``b``", [[0, 3], [8, 13]]],
    ["``a`b``", [[0, 7]]],
    ["```\nfenced\n```", []],
    ["```x``` inline triple", [[0, 7]]],
    ["no ticks", []],
  ] as const)("%s", (text, spans) => {
    expect(codeSpans(text)).toEqual(spans);
  });
});

function bashCall(command: string): ToolCall {
  return { tool_name: "Bash", category: "Bash", input_json: JSON.stringify({ command, description: "d" }) };
}

describe("pairToolCalls", () => {
  it("joins a command split at its blank line back into one block", () => {
    const command = "for i in 1 2; do\n  echo $i\n\ndone";
    const segs = parseSegments(`[Bash: d]\n$ ${command}`, true);
    expect(segs.map((s) => s.type)).toEqual(["tool", "text"]);
    const paired = pairToolCalls(segs, [bashCall(command)]);
    expect(paired).toHaveLength(1);
    expect(paired[0].content).toBe("$ " + command);
  });

  it("keeps text after a multi-line command that is not part of it", () => {
    const command = "make\nmake test";
    const segs = parseSegments(`[Bash: d]\n$ make\nmake test\n\nAll good.`, true);
    const paired = pairToolCalls(segs, [bashCall(command)]);
    expect(paired.map((s) => s.type)).toEqual(["tool", "text"]);
    expect(paired[1].content).toBe("All good.");
  });

  it("appends calls that have no header in the text", () => {
    const read: ToolCall = { tool_name: "read_file", category: "Read", input_json: '{"path":"a.go"}' };
    const segs = parseSegments("[Bash]\n$ ls", true);
    const paired = pairToolCalls(segs, [bashCall("ls"), read, { tool_name: "mystery", category: "Other" }]);
    expect(paired.map((s) => [s.label, s.content])).toEqual([
      ["Bash", "$ ls"],
      ["Read", "a.go"],
      ["mystery", ""],
    ]);
    expect(paired[1].toolCall).toBe(read);
  });

  it("shows a patch header once, paired with its call", () => {
    const patch: ToolCall = { tool_name: "apply_patch", category: "Edit", input_json: '{"path":"a.go"}' };
    const paired = pairToolCalls(parseSegments("[Patch: a.go]", true), [patch]);
    expect(paired).toHaveLength(1);
    expect(paired[0].toolCall).toBe(patch);
  });
});

describe("computeToolOnly", () => {
  const msg = (content: string, role = "assistant", tools = true): Pick<Message, "role" | "has_tool_use" | "content"> => ({
    role,
    content,
    has_tool_use: tools,
  });
  it.each([
    [msg("[Read: a.go]"), true],
    [msg("[Thinking]\nhm\n[/Thinking]\n[Bash: x]\n$ ls"), true],
    [msg("Let me look.\n[Read: a.go]"), false],
    [msg("[Read: a.go]", "user"), false],
    [msg("[Read: a.go]", "assistant", false), false],
  ])("%o → %s", (m, want) => {
    expect(computeToolOnly(m)).toBe(want);
  });
});

describe("LRUCache", () => {
  it("drops the least recently used entry", () => {
    const c = new LRUCache<string, number>(2);
    c.set("a", 1);
    c.set("b", 2);
    c.get("a");
    c.set("c", 3);
    expect([c.has("a"), c.has("b"), c.has("c")]).toEqual([true, false, true]);
  });

  it.each([0, -1, 1.5, NaN])("refuses capacity %s", (n) => {
    expect(() => new LRUCache(n)).toThrow(`LRUCache capacity must be a positive integer, got ${n}`);
  });
});
