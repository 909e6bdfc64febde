// Splitting a message's display text back into blocks. The parsers write
// thinking between "[Thinking]" and "[/Thinking]" lines, skills between
// "[Skill: name]" and "[/Skill]", and each tool call as a bracketed header
// ("[Bash: description]\n$ command", "[Read: path]", ...). This module finds
// those markers again, pairs tool blocks with the message's recorded tool
// calls, and caches the results.
import type { Message, ToolCall } from "../api/types";
import { LRUCache } from "./lru";

export type SegmentType = "text" | "thinking" | "skill" | "tool" | "code";

export interface Segment {
  type: SegmentType;
  content: string;
  /** Tool label, skill name or code language. */
  label?: string;
  toolCall?: ToolCall;
}

/**
 * Every header label the parsers write, longest-first where one label is a
 * prefix of another ("TaskCreate" before "Task"). Besides the Claude Code
 * names this covers the labels of the other agents' parsers (Patch, Undo,
 * Find, Web, List and the category labels such as Other), so that a call
 * whose header is in the text is never shown a second time as a left-over
 * call.
 */
export const TOOL_HEADER_NAMES = [
  "Tool", "Read", "Write", "Edit", "Bash", "Glob", "Grep", "Other",
  "TaskCreate", "TaskUpdate", "TaskGet", "TaskList", "Task", "Agent", "Skill", "SendMessage", "Question",
  "Todo List", "Entering Plan Mode", "Exiting Plan Mode",
  "exec_command", "shell_command", "write_stdin", "apply_patch", "shell", "parallel", "view_image",
  "request_user_input", "update_plan",
  "Patch", "Undo", "Find", "Web", "List",
] as const;

const NAMES_ALT = TOOL_HEADER_NAMES.map((n) => n.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|");

const CLOSED_THINKING = /\[Thinking\]\n?([\s\S]*?)\n?\[\/Thinking\]/g;
const OPEN_THINKING = /\[Thinking\]\n?([\s\S]*?)(?=\n\[|\n\n|$)/g;
const SKILL = /\[Skill: (.+?)\]\n?([\s\S]*?)\n?\[\/Skill\]/g;
const TOOL_HEADER = new RegExp(`\\[(${NAMES_ALT})([^\\]]*)\\]([\\s\\S]*?)(?=\\n\\[|\\n\\n|$)`, "g");
const CODE_FENCE = /```(\w*)\n([\s\S]*?)```/g;

const TOOL_NAME_MAP: Record<string, string> = {
  Agent: "Task",
  exec_command: "Bash",
  shell_command: "Bash",
  write_stdin: "Bash",
  shell: "Bash",
  run_command: "Bash",
  bash: "Bash",
  apply_patch: "Edit",
  str_replace: "Edit",
  edit: "Edit",
  create_file: "Write",
  write: "Write",
  read_file: "Read",
  read: "Read",
  find: "Read",
  grep: "Grep",
  glob: "Glob",
};

/** The display name of a tool: the common name for the agents' own spellings. */
export function mapToolName(name: string): string {
  return Object.hasOwn(TOOL_NAME_MAP, name) ? TOOL_NAME_MAP[name] : name;
}

type Span = [start: number, end: number];

/** Length of the run of backticks starting at i. */
function runLength(text: string, i: number): number {
  let j = i;
  while (j < text.length && text.charCodeAt(j) === 96) j++;
  return j - i;
}

function hasRunOfLength(text: string, from: number, to: number, len: number): boolean {
  let i = from;
  while (i < to) {
    if (text.charCodeAt(i) !== 96) {
      i++;
      continue;
    }
    const n = runLength(text, i);
    if (n === len) return true;
    i += n;
  }
  return false;
}

/**
 * Inline code spans: a run of backticks up to the next run of exactly the
 * same length. A run of three or more at a line start whose line holds no
 * run of the same length is a code fence and is passed over.
 */
export function codeSpans(text: string): Span[] {
  const spans: Span[] = [];
  let i = 0;
  const n = text.length;
  while (i < n) {
    if (text.charCodeAt(i) !== 96) {
      i++;
      continue;
    }
    const len = runLength(text, i);
    const after = i + len;
    const atLineStart = i === 0 || text[i - 1] === "\n";
    if (len >= 3 && atLineStart) {
      const nl = text.indexOf("\n", after);
      const lineEnd = nl === -1 ? n : nl;
      if (!hasRunOfLength(text, after, lineEnd, len)) {
        i = after;
        continue;
      }
    }
    let k = after;
    let close = -1;
    while (k < n) {
      if (text.charCodeAt(k) !== 96) {
        k++;
        continue;
      }
      const m = runLength(text, k);
      if (m === len) {
        close = k;
        break;
      }
      k += m;
    }
    if (close === -1) {
      i = after;
      continue;
    }
    spans.push([i, close + len]);
    i = close + len;
  }
  return spans;
}

interface Found extends Segment {
  start: number;
  end: number;
}

function strictlyInsideSpan(pos: number, spans: Span[]): boolean {
  for (const [s, e] of spans) if (pos > s && pos < e) return true;
  return false;
}

function insideFound(pos: number, found: Found[]): boolean {
  for (const f of found) if (pos >= f.start && pos < f.end) return true;
  return false;
}

/**
 * Splits display text into segments. Tool headers are recognised only for a
 * message that used tools; markers inside inline code stay text.
 */
export function parseSegments(content: string, hasToolUse: boolean): Segment[] {
  if (!content) return [];
  const spans = codeSpans(content);
  const found: Found[] = [];

  for (const m of content.matchAll(CLOSED_THINKING)) {
    const start = m.index;
    if (strictlyInsideSpan(start, spans)) continue;
    found.push({ type: "thinking", content: m[1].trim(), start, end: start + m[0].length });
  }
  for (const m of content.matchAll(OPEN_THINKING)) {
    const start = m.index;
    if (strictlyInsideSpan(start, spans) || insideFound(start, found)) continue;
    found.push({ type: "thinking", content: m[1].trim(), start, end: start + m[0].length });
  }
  for (const m of content.matchAll(SKILL)) {
    const start = m.index;
    if (strictlyInsideSpan(start, spans) || insideFound(start, found)) continue;
    found.push({ type: "skill", label: m[1], content: m[2].trim(), start, end: start + m[0].length });
  }
  if (hasToolUse) {
    const tools: Found[] = [];
    for (const m of content.matchAll(TOOL_HEADER)) {
      const start = m.index;
      if (strictlyInsideSpan(start, spans)) continue;
      const rest = m[2].trim();
      const label = mapToolName(m[1]) + (rest ? " " + rest : "");
      tools.push({ type: "tool", label, content: m[3].trim(), start, end: start + m[0].length });
    }
    found.push(...tools);
  }
  const fences: Found[] = [];
  for (const m of content.matchAll(CODE_FENCE)) {
    const start = m.index;
    if (insideFound(start, found)) continue;
    fences.push({ type: "code", label: m[1] || undefined, content: m[2], start, end: start + m[0].length });
  }
  found.push(...fences);

  if (found.length === 0) {
    const text = content.trimEnd();
    return text ? [{ type: "text", content: text }] : [];
  }

  // Earliest first; equal starts keep the order in which they were found.
  found.sort((a, b) => a.start - b.start);
  const kept: Found[] = [];
  for (const f of found) {
    const prev = kept[kept.length - 1];
    if (prev && f.start < prev.end) continue;
    kept.push(f);
  }

  const out: Segment[] = [];
  const pushText = (raw: string) => {
    const text = raw.replace(/^\n+/, "").trimEnd();
    if (text) out.push({ type: "text", content: text });
  };
  let pos = 0;
  for (const f of kept) {
    if (f.start > pos) pushText(content.slice(pos, f.start));
    const seg: Segment = { type: f.type, content: f.content };
    if (f.label !== undefined) seg.label = f.label;
    const prev = out[out.length - 1];
    if (seg.type === "thinking" && prev?.type === "thinking") {
      prev.content = prev.content + "\n\n" + seg.content;
    } else {
      out.push(seg);
    }
    pos = f.end;
  }
  if (pos < content.length) pushText(content.slice(pos));
  return out;
}

/** A tool call's input as an object; null when it is absent or not a JSON object. */
export function parseInput(call: ToolCall | undefined): Record<string, unknown> | null {
  if (!call?.input_json) return null;
  try {
    const v = JSON.parse(call.input_json);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function bashCommand(input: Record<string, unknown> | null): string {
  if (!input) return "";
  return str(input.command) || str(input.cmd);
}

/**
 * Gives each tool segment its recorded call, in order. A multi-line shell
 * command is shown whole, swallowing the text segments that the splitting
 * cut off from it; calls without a header in the text are appended.
 */
export function pairToolCalls(segments: Segment[], calls: ToolCall[] | undefined): Segment[] {
  const list = calls ?? [];
  if (list.length === 0) return segments;
  const out: Segment[] = [];
  let next = 0;
  for (let i = 0; i < segments.length; i++) {
    const seg = segments[i];
    if (seg.type !== "tool" || next >= list.length) {
      out.push(seg);
      continue;
    }
    const call = list[next++];
    const paired: Segment = { ...seg, toolCall: call };
    if (call.category === "Bash") {
      const cmd = bashCommand(parseInput(call));
      if (cmd.includes("\n")) {
        paired.content = "$ " + cmd;
        while (i + 1 < segments.length && segments[i + 1].type === "text") {
          const t = segments[i + 1].content.trim();
          if (t !== "" && !cmd.includes(t)) break;
          i++;
        }
      }
    }
    out.push(paired);
  }
  for (; next < list.length; next++) {
    const call = list[next];
    const input = parseInput(call);
    let content = "";
    if (call.category === "Bash") content = "$ " + bashCommand(input);
    else if (call.category === "Read") content = str(input?.path) || str(input?.file_path) || str(input?.pattern);
    out.push({ type: "tool", label: mapToolName(call.tool_name), content, toolCall: call });
  }
  return out;
}

const TOOL_ONLY_STRIP = [CLOSED_THINKING, OPEN_THINKING, TOOL_HEADER];

/** An assistant message with tool use whose text is nothing but thinking and tool headers. */
export function computeToolOnly(m: Pick<Message, "role" | "has_tool_use" | "content">): boolean {
  if (m.role !== "assistant" || !m.has_tool_use) return false;
  let rest = m.content;
  for (const re of TOOL_ONLY_STRIP) rest = rest.replace(re, "");
  return rest.trim() === "";
}

// Caches ------------------------------------------------------------------------

const segmentCache = new LRUCache<string, Segment[]>(500);
const toolOnlyCache = new LRUCache<string, boolean>(500);

/** The message's segments from its text (not yet paired with its calls); cached. */
export function messageSegments(m: Message): Segment[] {
  const key = `${m.has_tool_use ? "t" : "n"}:${m.id}:${m.content_length}`;
  let segs = segmentCache.get(key);
  if (!segs) {
    segs = parseSegments(m.content, m.has_tool_use);
    segmentCache.set(key, segs);
  }
  return segs;
}

/** The segments a message renders: its text's segments with its tool calls. */
export function renderSegments(m: Message): Segment[] {
  return pairToolCalls(messageSegments(m), m.tool_calls);
}

export function isToolOnly(m: Message): boolean {
  if (m.role !== "assistant" || !m.has_tool_use) return false;
  const key = `${m.id}:${m.content_length}:${m.has_tool_use}`;
  let v = toolOnlyCache.get(key);
  if (v === undefined) {
    v = computeToolOnly(m);
    toolOnlyCache.set(key, v);
  }
  return v;
}

/** Drops both caches (a transcript was cleared or fully reloaded). */
export function clearSegmentCaches(): void {
  segmentCache.clear();
  toolOnlyCache.clear();
}
