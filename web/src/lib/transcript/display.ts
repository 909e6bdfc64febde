// From loaded messages to the rows of the transcript: hidden messages, tool
// grouping, block filters, focused mode and order. Pure functions over the
// message list; the caller passes the segment and tool-only lookups so that
// tests can use the uncached forms.
import type { Message } from "../api/types";
import type { BlockKind } from "../stores/prefs.svelte";
import { isToolOnly as cachedToolOnly, renderSegments, type Segment } from "./segments";

export const ALL_KINDS: readonly BlockKind[] = ["user", "assistant", "thinking", "tool", "code"];

export type DisplayItem =
  | { kind: "message"; message: Message; ordinals: number[] }
  | { kind: "tool-group"; messages: Message[]; ordinals: number[]; timestamp: string };

const HIDDEN_USER_PREFIXES = [
  "This session is being continued",
  "[Request interrupted",
  "<task-notification>",
  "<command-message>",
  "<command-name>",
  "<local-command-",
  "Stop hook feedback:",
];

/** System messages and the envelopes of agent plumbing are never shown. */
export function isHiddenMessage(m: Message): boolean {
  if (m.is_system) return true;
  if (m.role !== "user") return false;
  const text = m.content.trim();
  return HIDDEN_USER_PREFIXES.some((p) => text.startsWith(p));
}

export function roleKind(m: Pick<Message, "role">): BlockKind {
  return m.role === "user" ? "user" : "assistant";
}

/** The filter kind of a segment in a message of the given role. */
export function segmentKind(seg: Segment, role: BlockKind): BlockKind {
  if (seg.type === "text" || seg.type === "skill") return role;
  return seg.type;
}

export function isMessageVisible(m: Message, segments: Segment[], visible: ReadonlySet<BlockKind>): boolean {
  const role = roleKind(m);
  if (segments.length === 0) return visible.has(role);
  return segments.some((s) => visible.has(segmentKind(s, role)));
}

export interface DisplayOptions {
  visible: ReadonlySet<BlockKind>;
  focused: boolean;
  newestFirst: boolean;
  segmentsOf?: (m: Message) => Segment[];
  toolOnly?: (m: Message) => boolean;
}

function groupTools(messages: Message[], toolOnly: (m: Message) => boolean): DisplayItem[] {
  const items: DisplayItem[] = [];
  let run: Message[] = [];
  const flush = () => {
    if (run.length === 0) return;
    items.push({ kind: "tool-group", messages: run, ordinals: run.map((m) => m.ordinal), timestamp: run[0].timestamp });
    run = [];
  };
  for (const m of messages) {
    if (toolOnly(m)) {
      run.push(m);
      continue;
    }
    flush();
    items.push(single(m));
  }
  flush();
  return items;
}

function single(m: Message): DisplayItem {
  return { kind: "message", message: m, ordinals: [m.ordinal] };
}

/**
 * Keeps every user message and, of each turn, only the last assistant
 * message when no tool group follows it in that turn.
 */
function focus(items: DisplayItem[], isCandidate: (m: Message) => boolean): DisplayItem[] {
  const out: DisplayItem[] = [];
  let turn: DisplayItem[] = [];
  const flushTurn = () => {
    let last = -1;
    for (let i = 0; i < turn.length; i++) {
      const it = turn[i];
      if (it.kind === "message" && roleKind(it.message) === "assistant" && isCandidate(it.message)) last = i;
    }
    if (last !== -1 && !turn.slice(last + 1).some((it) => it.kind === "tool-group")) out.push(turn[last]);
    turn = [];
  };
  for (const it of items) {
    if (it.kind === "message" && roleKind(it.message) === "user") {
      flushTurn();
      out.push(it);
    } else {
      turn.push(it);
    }
  }
  flushTurn();
  return out;
}

/** The rows of the transcript, in shown order. */
export function buildDisplayItems(messages: Message[], opts: DisplayOptions): DisplayItem[] {
  const segmentsOf = opts.segmentsOf ?? renderSegments;
  const toolOnly = opts.toolOnly ?? cachedToolOnly;
  const shown = messages.filter((m) => !isHiddenMessage(m));
  const toolsVisible = opts.visible.has("tool");
  const base = toolsVisible ? groupTools(shown, toolOnly) : shown.map(single);
  const filtering = ALL_KINDS.some((k) => !opts.visible.has(k));
  const visibleMsg = (m: Message) => isMessageVisible(m, segmentsOf(m), opts.visible);
  const filter = (items: DisplayItem[]) =>
    filtering ? items.filter((it) => it.kind === "tool-group" || visibleMsg(it.message)) : items;

  let items = opts.focused ? focus(base, filtering ? visibleMsg : () => true) : base;
  items = filter(items);
  return opts.newestFirst ? items.slice().reverse() : items;
}

/** Index of the item holding an ordinal, or -1. */
export function findItemIndex(items: DisplayItem[], ordinal: number): number {
  for (let i = 0; i < items.length; i++) if (items[i].ordinals.includes(ordinal)) return i;
  return -1;
}

/** The list key of a row. */
export function itemKey(sessionId: string, item: DisplayItem): string {
  return item.kind === "tool-group" ? `${sessionId}-tg-${item.ordinals[0]}` : `${sessionId}-m-${item.ordinals[0]}`;
}

/** The model of most assistant messages; on a tie the name that sorts first; "" for none. */
export function mainModel(messages: Message[]): string {
  const counts = new Map<string, number>();
  for (const m of messages) {
    if (m.role !== "assistant" || !m.model) continue;
    counts.set(m.model, (counts.get(m.model) ?? 0) + 1);
  }
  let best = "";
  let bestCount = 0;
  for (const [model, n] of counts) {
    if (n > bestCount || (n === bestCount && model < best)) {
      best = model;
      bestCount = n;
    }
  }
  return best;
}

/** Tool segments of a message (what a tool group shows of it). */
export function toolSegments(m: Message, segmentsOf: (m: Message) => Segment[] = renderSegments): Segment[] {
  return segmentsOf(m).filter((s) => s.type === "tool");
}
