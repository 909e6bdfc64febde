// What a tool block shows beside its text: the metadata tags of its input,
// the input preview when the text is empty, and the one-line previews of a
// collapsed block, its output and its history.
import type { ToolCall } from "../api/types";
import { parseInput, type Segment } from "./segments";

export interface Tag {
  key: string;
  value: string;
}

type Input = Record<string, unknown>;

/** Keeps n characters and appends "…" when the text is longer. */
export function clip(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n).join("") + "…" : text;
}

function str(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return "";
}

function first(input: Input, ...keys: string[]): string {
  for (const k of keys) {
    const v = str(input[k]);
    if (v) return v;
  }
  return "";
}

export function firstLine(text: string): string {
  const i = text.indexOf("\n");
  return i === -1 ? text : text.slice(0, i);
}

export function isSubagentTool(call: ToolCall | undefined): boolean {
  if (!call) return false;
  return call.tool_name === "Task" || call.tool_name === "Agent" || call.category === "Task" || call.tool_name.includes("subagent");
}

function tag(tags: Tag[], key: string, value: string, limit?: number): void {
  if (value) tags.push({ key, value: limit ? clip(value, limit) : value });
}

export function metadataTags(call: ToolCall | undefined): Tag[] {
  if (!call) return [];
  const input = parseInput(call);
  if (!input) return [];
  const tags: Tag[] = [];
  if (isSubagentTool(call)) {
    tag(tags, "type", str(input.subagent_type));
    tag(tags, "description", str(input.description));
    return tags;
  }
  if (call.tool_name === "TaskCreate") {
    tag(tags, "subject", str(input.subject));
    tag(tags, "description", str(input.description));
    return tags;
  }
  if (call.tool_name === "TaskUpdate") {
    const id = str(input.taskId);
    tag(tags, "task", id ? "#" + id : "");
    tag(tags, "status", str(input.status));
    tag(tags, "subject", str(input.subject));
    return tags;
  }
  if (call.tool_name === "Skill" || call.tool_name === "skill") {
    tag(tags, "skill", first(input, "skill", "name"));
    return tags;
  }
  switch (call.category || call.tool_name) {
    case "Read":
      tag(tags, "file", first(input, "file_path", "path"), 80);
      tag(tags, "offset", str(input.offset));
      tag(tags, "limit", str(input.limit));
      tag(tags, "pages", str(input.pages));
      break;
    case "Edit":
      tag(tags, "file", first(input, "file_path", "path", "filePath"), 80);
      if (input.replace_all === true) tag(tags, "mode", "replace_all");
      break;
    case "Write":
      tag(tags, "file", first(input, "file_path", "path", "filePath"), 80);
      break;
    case "Grep":
      tag(tags, "pattern", first(input, "pattern", "query"), 60);
      tag(tags, "path", str(input.path), 80);
      tag(tags, "glob", str(input.glob));
      tag(tags, "mode", str(input.output_mode));
      break;
    case "Glob":
      tag(tags, "pattern", str(input.pattern));
      tag(tags, "path", str(input.path), 80);
      break;
    case "Bash":
      tag(tags, "description", str(input.description), 80);
      tag(tags, "cmd", firstLine(first(input, "command", "cmd")), 80);
      break;
  }
  return tags;
}

function editsPreview(edits: unknown[]): string[] {
  const lines: string[] = [];
  for (const raw of edits) {
    if (!raw || typeof raw !== "object") continue;
    const e = raw as Input;
    const op = str(e.op);
    const text = (v: unknown, empty: string) => {
      const s = Array.isArray(v) ? v.map(str).join("\n") : str(v);
      return s ? clip(s, 400) : empty;
    };
    if (op === "set_line") {
      lines.push(`@ ${str(e.anchor)}`, text(e.new_text ?? e.text ?? e.content, "(delete)"));
    } else if (op === "replace_lines") {
      const start = str(e.start ?? e.start_line);
      const end = str(e.end ?? e.end_line);
      lines.push(end ? `@ ${start}..${end}` : `@ ${start}`, text(e.new_text ?? e.text ?? e.content, "(delete)"));
    } else if (op === "insert_after") {
      lines.push(`insert after ${str(e.anchor)}`, text(e.text ?? e.new_text ?? e.content, "(empty)"));
    } else if (Array.isArray(e.lines)) {
      lines.push(`${op} @ ${str(e.pos)}`, text(e.lines, ""));
    } else {
      lines.push(`tag: ${str(e.tag)}`, text(e.content, ""));
    }
  }
  return lines;
}

function previewFor(kind: string, input: Input): string | null {
  switch (kind) {
    case "Task":
    case "Agent":
      return "";
    case "Edit": {
      const oldText = first(input, "old_string", "old_str", "oldString");
      const newText = first(input, "new_string", "new_str", "newString");
      if ("old_string" in input || "old_str" in input || "oldString" in input || "new_string" in input ||
          "new_str" in input || "newString" in input) {
        return ["--- old", clip(oldText, 500), "+++ new", clip(newText, 500)].join("\n");
      }
      if (Array.isArray(input.edits)) return editsPreview(input.edits).join("\n");
      return null;
    }
    case "Write": {
      const content = str(input.content);
      return content ? clip(content, 500) : "(empty file)";
    }
    default:
      return null;
  }
}

/** The text a tool block shows when its segment has no content. */
export function inputPreview(call: ToolCall | undefined): string {
  if (!call) return "";
  const input = parseInput(call);
  if (!input) return call.input_json ? clip(call.input_json, 200) : "";
  for (const kind of [call.category, call.tool_name]) {
    const p = kind ? previewFor(kind, input) : null;
    if (p !== null) return p;
  }
  const lines: string[] = [];
  for (const [key, value] of Object.entries(input)) {
    if (key === "agent__intent" || key === "_i") continue;
    if (value === null || value === undefined || value === "") continue;
    const text = typeof value === "string" ? value : JSON.stringify(value);
    lines.push(`${key}: ${clip(text, 200)}`);
  }
  return lines.join("\n");
}

/** The body text of an open tool block. */
export function toolBody(seg: Segment): string {
  if (isSubagentTool(seg.toolCall)) {
    const prompt = str(parseInput(seg.toolCall)?.prompt);
    if (prompt) return prompt;
  }
  return seg.content || inputPreview(seg.toolCall);
}

/** The collapsed header's preview: the first line of the text, else a path or pattern. */
export function collapsedPreview(seg: Segment): string {
  const line = firstLine(seg.content).trim();
  if (line) return clip(line, 100);
  const input = parseInput(seg.toolCall);
  if (!input) return "";
  const target = first(input, "file_path", "path", "filePath") || first(input, "pattern");
  return clip(target, 100);
}

export function outputPreview(result: string): string {
  return clip(firstLine(result), 100);
}

export function historyPreview(call: ToolCall): string {
  const events = call.result_events ?? [];
  const last = events[events.length - 1];
  if (!last) return "";
  return clip(`${last.status}: ${firstLine(last.content)}`, 100);
}
