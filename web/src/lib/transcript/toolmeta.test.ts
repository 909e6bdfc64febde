import { describe, expect, it } from "vitest";
import type { ToolCall } from "../api/types";
import { clip, collapsedPreview, historyPreview, inputPreview, metadataTags, toolBody } from "./toolmeta";

const tc = (tool_name: string, category: string, input: unknown, extra: Partial<ToolCall> = {}): ToolCall => ({
  tool_name,
  category,
  input_json: JSON.stringify(input),
  ...extra,
});

describe("metadataTags", () => {
  it.each([
    [tc("Read", "Read", { file_path: "a.go", offset: 10, limit: 50 }), ["file=a.go", "offset=10", "limit=50"]],
    [tc("Edit", "Edit", { filePath: "b.go", replace_all: true }), ["file=b.go", "mode=replace_all"]],
    [tc("Grep", "Grep", { query: "x".repeat(70), path: "src", output_mode: "content" }), [`pattern=${"x".repeat(60)}…`, "path=src", "mode=content"]],
    [tc("Bash", "Bash", { command: "make\nmake test", description: "Build" }), ["description=Build", "cmd=make"]],
    [tc("Task", "Task", { subagent_type: "Explore", description: "look" }), ["type=Explore", "description=look"]],
    [tc("TaskUpdate", "Other", { taskId: "3", status: "done" }), ["task=#3", "status=done"]],
    [tc("Skill", "Tool", { skill: "pdf" }), ["skill=pdf"]],
    [tc("mystery", "Other", { a: 1 }), []],
  ])("%o", (call, want) => {
    expect(metadataTags(call).map((t) => `${t.key}=${t.value}`)).toEqual(want);
  });
});

describe("inputPreview", () => {
  it.each([
    [tc("Edit", "Edit", { old_string: "a", new_string: "b" }), "--- old\na\n+++ new\nb"],
    [tc("Write", "Write", { file_path: "x", content: "" }), "(empty file)"],
    [tc("Task", "Task", { prompt: "p" }), ""],
    [
      tc("edit", "Edit", { edits: [{ op: "set_line", anchor: "12", new_text: "x" }, { op: "replace_lines", start: 3, end: 5 }, { op: "insert_after", anchor: "7" }] }),
      "@ 12\nx\n@ 3..5\n(delete)\ninsert after 7\n(empty)",
    ],
    [tc("web_search", "Tool", { query: "svelte", agent__intent: "x", _i: 1, empty: "", opts: { n: 2 } }), 'query: svelte\nopts: {"n":2}'],
  ])("%o", (call, want) => {
    expect(inputPreview(call)).toBe(want);
  });
});

describe("previews", () => {
  it("uses the first line, else the path, cut to 100", () => {
    expect(collapsedPreview({ type: "tool", content: "$ ls\n$ pwd" })).toBe("$ ls");
    expect(collapsedPreview({ type: "tool", content: "", toolCall: tc("Read", "Read", { file_path: "a/b.go" }) })).toBe("a/b.go");
    expect(collapsedPreview({ type: "tool", content: "y".repeat(120) })).toBe("y".repeat(100) + "…");
  });

  it("shows a subagent's prompt as its body", () => {
    const seg = { type: "tool" as const, content: "", toolCall: tc("Task", "Task", { prompt: "Find callers" }) };
    expect(toolBody(seg)).toBe("Find callers");
  });

  it("summarises the last history event", () => {
    const call = tc("Task", "Task", {}, {
      result_events: [
        { event_index: 0, status: "running", source: "task", content: "start" },
        { event_index: 1, status: "completed", source: "task", content: "all done\nmore" },
      ],
    });
    expect(historyPreview(call)).toBe("completed: all done");
  });

  it("clip counts characters, not UTF-16 units", () => {
    expect(clip("😀😀😀", 2)).toBe("😀😀…");
    expect(clip("abc", 3)).toBe("abc");
  });
});
