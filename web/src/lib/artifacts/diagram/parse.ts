// Diagram text to a plain model. The language is a subset of Mermaid's: the
// first line names the kind (XY chart, sequence, class, entity-relationship,
// else a flowchart, which also covers graph and state diagrams). Everything
// here is data: labels stay plain text, and the renderer only ever puts them
// into text nodes. Styling, class assignments and click handlers are read
// and dropped, so nothing in a diagram can carry a link or a script.

export class DiagramError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "DiagramError";
  }
}

export type Direction = "TB" | "BT" | "LR" | "RL";
export type NodeShape =
  | "rect"
  | "round"
  | "stadium"
  | "subroutine"
  | "cylinder"
  | "circle"
  | "diamond"
  | "hexagon"
  | "parallelogram"
  | "start"
  | "end";
export type LineStyle = "solid" | "dotted" | "thick" | "invisible";
export type EdgeEnd = "none" | "arrow" | "circle" | "cross";

export interface FlowNode {
  id: string;
  label: string;
  shape: NodeShape;
  group: string | null;
}
export interface FlowEdge {
  from: string;
  to: string;
  label: string;
  line: LineStyle;
  start: EdgeEnd;
  end: EdgeEnd;
}
export interface FlowGroup {
  id: string;
  label: string;
  parent: string | null;
}
export interface Flowchart {
  kind: "flowchart";
  direction: Direction;
  nodes: FlowNode[];
  edges: FlowEdge[];
  groups: FlowGroup[];
}

export interface Participant {
  id: string;
  label: string;
  actor: boolean;
}
export type SeqItem =
  | { type: "message"; from: string; to: string; text: string; dashed: boolean; end: "arrow" | "open" | "cross" | "async" }
  | { type: "note"; over: string[]; placement: "left" | "right" | "over"; text: string }
  | { type: "frameStart"; kind: string; label: string }
  | { type: "frameElse"; label: string }
  | { type: "frameEnd" };
export interface SequenceDiagram {
  kind: "sequence";
  participants: Participant[];
  items: SeqItem[];
}

export interface ClassBox {
  id: string;
  label: string;
  annotation: string;
  attributes: string[];
  methods: string[];
}
export type ClassRelKind = "inheritance" | "composition" | "aggregation" | "association" | "dependency" | "realization" | "link";
export interface ClassRelation {
  from: string;
  to: string;
  kind: ClassRelKind;
  dashed: boolean;
  /** Which end carries the marker: the "from" side (as in A <|-- B) or the "to" side. */
  markerAtFrom: boolean;
  label: string;
  fromCard: string;
  toCard: string;
}
export interface ClassDiagram {
  kind: "class";
  classes: ClassBox[];
  relations: ClassRelation[];
}

export interface ErAttribute {
  type: string;
  name: string;
  keys: string;
  comment: string;
}
export interface ErEntity {
  id: string;
  attributes: ErAttribute[];
}
export type ErCardinality = "zero-or-one" | "exactly-one" | "zero-or-more" | "one-or-more";
export interface ErRelation {
  from: string;
  to: string;
  fromCard: ErCardinality;
  toCard: ErCardinality;
  identifying: boolean;
  label: string;
}
export interface ErDiagram {
  kind: "er";
  entities: ErEntity[];
  relations: ErRelation[];
}

export interface XySeries {
  type: "bar" | "line";
  values: number[];
}
export interface XyChart {
  kind: "xychart";
  title: string;
  xTitle: string;
  xLabels: string[];
  yTitle: string;
  yMin: number;
  yMax: number;
  series: XySeries[];
}

export type Diagram = Flowchart | SequenceDiagram | ClassDiagram | ErDiagram | XyChart;

/** The diagram's kind from its first line (up to a newline or ";"). */
export function diagramKind(text: string): Diagram["kind"] {
  const first = text.trimStart().split(/[\n;]/, 1)[0].trim().toLowerCase();
  const word = first.split(/\s+/, 1)[0];
  if (word === "xychart" || word === "xychart-beta") return "xychart";
  if (word === "sequencediagram") return "sequence";
  if (word === "classdiagram") return "class";
  if (word === "erdiagram") return "er";
  return "flowchart";
}

/** Parses diagram text; throws DiagramError when it is not a diagram this renderer draws. */
export function parseDiagram(text: string): Diagram {
  const source = text.replace(/\r\n?/g, "\n").trim();
  if (!source) throw new DiagramError("empty diagram");
  const cut = source.search(/[\n;]/);
  const header = (cut === -1 ? source : source.slice(0, cut)).trim();
  const body = cut === -1 ? "" : source.slice(cut + 1);
  const lines = body
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "" && !l.startsWith("%%"));
  switch (diagramKind(header)) {
    case "xychart":
      return parseXyChart(lines);
    case "sequence":
      return parseSequence(lines);
    case "class":
      return parseClass(lines);
    case "er":
      return parseEr(lines);
    default:
      return parseFlowchart(header, lines);
  }
}

// ---------------------------------------------------------------- labels

/** Label text as shown: quotes removed, <br> as a line break, #quot;-style entities decoded. */
export function labelText(raw: string): string {
  let s = raw.trim();
  if (s.length >= 2 && s.startsWith('"') && s.endsWith('"')) s = s.slice(1, -1);
  if (s.length >= 2 && s.startsWith("`") && s.endsWith("`")) s = s.slice(1, -1);
  s = s.replace(/<br\s*\/?>/gi, "\n");
  s = s.replace(/#(quot|amp|lt|gt|semi|hash|\d+);/g, (_, name: string) => {
    const named: Record<string, string> = { quot: '"', amp: "&", lt: "<", gt: ">", semi: ";", hash: "#" };
    if (name in named) return named[name];
    const code = Number(name);
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : "";
  });
  return s;
}

/** Splits on ";" outside double quotes and outside a node's brackets. */
function splitStatements(line: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quoted = false;
  let depth = 0;
  for (const ch of line) {
    if (ch === '"') quoted = !quoted;
    else if (!quoted && "[({".includes(ch)) depth++;
    else if (!quoted && "])}".includes(ch)) depth = Math.max(0, depth - 1);
    if (ch === ";" && !quoted && depth === 0) {
      out.push(cur);
      cur = "";
    } else cur += ch;
  }
  out.push(cur);
  return out.map((s) => s.trim()).filter((s) => s !== "" && !s.startsWith("%%"));
}

// ------------------------------------------------------------- flowchart

const ID_RE = /^(?:\[\*\]|[\p{L}\p{N}_]+(?:[-.][\p{L}\p{N}_]+)*)/u;

// Opening and closing delimiters of node shapes, longest first.
const SHAPES: [string, string, NodeShape][] = [
  ["(((", ")))", "circle"],
  ["([", "])", "stadium"],
  ["((", "))", "circle"],
  ["[[", "]]", "subroutine"],
  ["[(", ")]", "cylinder"],
  ["[/", "/]", "parallelogram"],
  ["[\\", "\\]", "parallelogram"],
  ["[/", "\\]", "parallelogram"],
  ["[\\", "/]", "parallelogram"],
  ["{{", "}}", "hexagon"],
  ["(", ")", "round"],
  ["[", "]", "rect"],
  ["{", "}", "diamond"],
  [">", "]", "rect"],
];

const EDGE_RE =
  /^(?:(<|o|x)?(-{2,}|={2,}|-\.+-)([>ox])|(<|o|x)?(-{3,}|={3,}|-\.+-)|(~{3,}))/;
const LABELED_EDGE_RE = /^(<)?(--|==|-\.)(?!-|=|\.)\s*([^-=.>][^]*?)\s*(-{2,}|={2,}|\.+-)([>ox])?/;

interface Cursor {
  s: string;
  i: number;
}

function skipSpace(c: Cursor) {
  while (c.i < c.s.length && /\s/.test(c.s[c.i])) c.i++;
}

function endOf(ch: string | undefined): EdgeEnd {
  if (ch === ">" || ch === "<") return "arrow";
  if (ch === "o") return "circle";
  if (ch === "x") return "cross";
  return "none";
}

function lineOf(op: string): LineStyle {
  if (op.startsWith("~")) return "invisible";
  if (op.includes(".")) return "dotted";
  if (op.startsWith("=")) return "thick";
  return "solid";
}

class FlowBuilder {
  nodes = new Map<string, FlowNode>();
  edges: FlowEdge[] = [];
  groups: FlowGroup[] = [];
  groupStack: string[] = [];
  startCount = 0;
  endCount = 0;

  node(id: string, label: string | null, shape: NodeShape | null): FlowNode {
    let n = this.nodes.get(id);
    const group = this.groupStack.at(-1) ?? null;
    if (!n) {
      n = { id, label: label ?? id, shape: shape ?? "rect", group };
      this.nodes.set(id, n);
    } else {
      if (label !== null) n.label = label;
      if (shape !== null) n.shape = shape;
    }
    return n;
  }
}

/** Reads one node reference (id and optional shape with text); null when none is there. */
function readNode(c: Cursor, b: FlowBuilder, stateEnd: boolean): FlowNode | null {
  skipSpace(c);
  const m = ID_RE.exec(c.s.slice(c.i));
  if (!m) return null;
  c.i += m[0].length;
  if (m[0] === "[*]") {
    // A state diagram's start (as a source) or end (as a target) point.
    const id = stateEnd ? `[*]end${++b.endCount}` : `[*]start${++b.startCount}`;
    return b.node(id, "", stateEnd ? "end" : "start");
  }
  const id = m[0];
  for (const [open, close, shape] of SHAPES) {
    if (!c.s.startsWith(open, c.i)) continue;
    let j = c.i + open.length;
    let text: string;
    if (c.s[j] === '"') {
      const q = c.s.indexOf('"', j + 1);
      if (q === -1) throw new DiagramError(`unterminated quote in node ${id}`);
      text = c.s.slice(j, q + 1);
      j = q + 1;
      if (!c.s.startsWith(close, j)) continue;
    } else {
      const k = c.s.indexOf(close, j);
      if (k === -1) continue;
      text = c.s.slice(j, k);
      j = k;
    }
    c.i = j + close.length;
    return b.node(id, labelText(text), shape);
  }
  return b.node(id, null, null);
}

function readNodeGroup(c: Cursor, b: FlowBuilder, asTarget: boolean): FlowNode[] {
  const out: FlowNode[] = [];
  for (;;) {
    const n = readNode(c, b, asTarget);
    if (!n) throw new DiagramError(`expected a node at "${c.s.slice(c.i, c.i + 20)}"`);
    out.push(n);
    skipSpace(c);
    if (c.s[c.i] !== "&") return out;
    c.i++;
  }
}

interface EdgeOp {
  line: LineStyle;
  start: EdgeEnd;
  end: EdgeEnd;
  label: string;
}

function readEdgeOp(c: Cursor): EdgeOp | null {
  skipSpace(c);
  const rest = c.s.slice(c.i);
  let op: EdgeOp | null = null;
  const plain = EDGE_RE.exec(rest);
  const labeled = plain ? null : LABELED_EDGE_RE.exec(rest);
  if (plain) {
    c.i += plain[0].length;
    if (plain[6]) op = { line: "invisible", start: "none", end: "none", label: "" };
    else if (plain[2]) op = { line: lineOf(plain[2]), start: endOf(plain[1]), end: endOf(plain[3]), label: "" };
    else op = { line: lineOf(plain[5]), start: endOf(plain[4]), end: "none", label: "" };
  } else if (labeled) {
    c.i += labeled[0].length;
    op = { line: lineOf(labeled[2]), start: endOf(labeled[1]), end: endOf(labeled[5]), label: labelText(labeled[3]) };
  }
  if (!op) return null;
  skipSpace(c);
  if (c.s[c.i] === "|") {
    const k = c.s.indexOf("|", c.i + 1);
    if (k === -1) throw new DiagramError("unterminated edge label");
    op.label = labelText(c.s.slice(c.i + 1, k));
    c.i = k + 1;
  }
  return op;
}

const IGNORED_FLOW = /^(classDef|class|style|linkStyle|click|direction|accTitle|accDescr|title|note|hide|scale|skinparam)\b/i;

function parseFlowchart(header: string, lines: string[]): Flowchart {
  const words = header.trim().split(/\s+/);
  const first = words[0].toLowerCase();
  let direction: Direction = "TB";
  if (first === "graph" || first === "flowchart") {
    const d = (words[1] ?? "TB").toUpperCase();
    if (d === "TD" || d === "TB") direction = "TB";
    else if (d === "BT" || d === "LR" || d === "RL") direction = d;
    else throw new DiagramError(`unknown direction ${words[1]}`);
  }
  const state = first.startsWith("statediagram");
  const b = new FlowBuilder();
  let groupSerial = 0;

  const openGroup = (id: string, label: string) => {
    b.groups.push({ id, label, parent: b.groupStack.at(-1) ?? null });
    b.groupStack.push(id);
  };

  let inNote = false;
  for (const line of lines) {
    // A state diagram's multi-line note runs to "end note"; notes are not drawn.
    if (inNote) {
      if (/^end\s+note$/i.test(line)) inNote = false;
      continue;
    }
    if (/^note\s+(left|right)\s+of\s+\S+$/i.test(line)) {
      inNote = true;
      continue;
    }
    if (line === "--") continue; // concurrent regions of a state are drawn as one
    for (const stmt of splitStatements(line)) {
      if (IGNORED_FLOW.test(stmt) && !/^(class|click|style|title|note)\s*(-->|---|==>|-\.|&)/i.test(stmt)) {
        continue;
      }
      if (stmt === "end" || stmt === "}") {
        if (!b.groupStack.length) throw new DiagramError(`"${stmt}" without an open group`);
        b.groupStack.pop();
        continue;
      }
      let m = /^subgraph\s+(.+)$/i.exec(stmt);
      if (m) {
        const g = /^([\p{L}\p{N}_-]+)\s*\[(.*)\]$/u.exec(m[1].trim());
        if (g) openGroup(g[1], labelText(g[2]));
        else {
          const t = m[1].trim();
          openGroup(/^[\p{L}\p{N}_-]+$/u.test(t) ? t : `group${++groupSerial}`, labelText(t));
        }
        continue;
      }
      if (state) {
        m = /^state\s+"([^"]*)"\s+as\s+([\p{L}\p{N}_]+)$/u.exec(stmt);
        if (m) {
          b.node(m[2], m[1], "round");
          continue;
        }
        m = /^state\s+([\p{L}\p{N}_]+)\s*\{$/u.exec(stmt);
        if (m) {
          openGroup(m[1], m[1]);
          continue;
        }
        m = /^state\s+([\p{L}\p{N}_]+)(?:\s+<<(\w+)>>)?$/u.exec(stmt);
        if (m) {
          b.node(m[1], null, m[2] === "choice" ? "diamond" : "round");
          continue;
        }
        m = /^([\p{L}\p{N}_]+)\s*:\s*(.+)$/u.exec(stmt);
        if (m) {
          b.node(m[1], labelText(m[2]), "round");
          continue;
        }
      }
      parseFlowStatement(stmt, b, state);
    }
  }
  if (b.groupStack.length) throw new DiagramError("group without end");
  if (b.nodes.size === 0) throw new DiagramError("diagram has no nodes");
  if (state) {
    for (const n of b.nodes.values()) if (n.shape === "rect") n.shape = "round";
  }
  return { kind: "flowchart", direction, nodes: [...b.nodes.values()], edges: b.edges, groups: b.groups };
}

function parseFlowStatement(stmt: string, b: FlowBuilder, state: boolean) {
  const c: Cursor = { s: stmt, i: 0 };
  let sources = readNodeGroup(c, b, false);
  for (;;) {
    skipSpace(c);
    if (c.i >= c.s.length) return;
    if (state && c.s[c.i] === ":") {
      const label = labelText(c.s.slice(c.i + 1));
      const last = b.edges.at(-1);
      if (!last) throw new DiagramError(`unexpected ":" in "${stmt}"`);
      last.label = label;
      return;
    }
    const op = readEdgeOp(c);
    if (!op) throw new DiagramError(`cannot read "${stmt}"`);
    const targets = readNodeGroup(c, b, true);
    for (const s of sources) for (const t of targets) b.edges.push({ from: s.id, to: t.id, ...op });
    sources = targets;
  }
}

// -------------------------------------------------------------- sequence

const SEQ_ARROW_RE = /^([^\s\-+>:][^:]*?)\s*(-->>|->>|-->|->|--x|-x|--\)|-\))\s*([+-]?)\s*([^:]+?)\s*(?::\s*(.*))?$/;
const FRAME_KINDS = new Set(["loop", "alt", "opt", "par", "critical", "break", "rect"]);

function parseSequence(lines: string[]): SequenceDiagram {
  const participants: Participant[] = [];
  const byId = new Map<string, Participant>();
  const items: SeqItem[] = [];
  let depth = 0;
  const ensure = (raw: string): string => {
    const id = raw.trim();
    if (!id) throw new DiagramError("empty participant");
    if (!byId.has(id)) {
      const p = { id, label: id, actor: false };
      byId.set(id, p);
      participants.push(p);
    }
    return id;
  };
  for (const line of lines) {
    let m = /^(participant|actor)\s+(.+?)(?:\s+as\s+(.+))?$/i.exec(line);
    if (m) {
      const id = ensure(m[2]);
      const p = byId.get(id)!;
      p.actor = m[1].toLowerCase() === "actor";
      if (m[3]) p.label = labelText(m[3]);
      continue;
    }
    if (/^(autonumber|activate|deactivate|title|accTitle|accDescr|box|link|links|create|destroy)\b/i.test(line)) continue;
    m = /^note\s+(left of|right of|over)\s+([^:]+):\s*(.*)$/i.exec(line);
    if (m) {
      const over = m[2].split(",").map(ensure);
      const where = m[1].toLowerCase();
      items.push({ type: "note", over, placement: where === "over" ? "over" : where.startsWith("left") ? "left" : "right", text: labelText(m[3]) });
      continue;
    }
    m = /^(\w+)\b\s*(.*)$/.exec(line);
    if (m && FRAME_KINDS.has(m[1].toLowerCase())) {
      depth++;
      items.push({ type: "frameStart", kind: m[1].toLowerCase(), label: m[1].toLowerCase() === "rect" ? "" : labelText(m[2]) });
      continue;
    }
    if (m && (m[1].toLowerCase() === "else" || m[1].toLowerCase() === "and" || m[1].toLowerCase() === "option")) {
      if (!depth) throw new DiagramError(`"${m[1]}" outside a block`);
      items.push({ type: "frameElse", label: labelText(m[2]) });
      continue;
    }
    if (line.toLowerCase() === "end") {
      if (!depth) throw new DiagramError('"end" without a block');
      depth--;
      items.push({ type: "frameEnd" });
      continue;
    }
    m = SEQ_ARROW_RE.exec(line);
    if (m) {
      const arrow = m[2];
      items.push({
        type: "message",
        from: ensure(m[1]),
        to: ensure(m[4]),
        text: labelText(m[5] ?? ""),
        dashed: arrow.startsWith("--"),
        end: arrow.endsWith(">>") ? "arrow" : arrow.endsWith("x") ? "cross" : arrow.endsWith(")") ? "async" : "open",
      });
      continue;
    }
    throw new DiagramError(`cannot read "${line}"`);
  }
  if (depth) throw new DiagramError("block without end");
  if (!participants.length) throw new DiagramError("diagram has no participants");
  return { kind: "sequence", participants, items };
}

// ----------------------------------------------------------------- class

const CLASS_REL_RE =
  /^([\p{L}\p{N}_]+)(?:\s+"([^"]*)")?\s*(<\|--|\*--|o--|<--|<\.\.|<\|\.\.|--\|>|--\*|--o|-->|\.\.>|\.\.\|>|--|\.\.)\s*(?:"([^"]*)"\s+)?([\p{L}\p{N}_]+)\s*(?::\s*(.*))?$/u;

function classRelation(op: string): { kind: ClassRelKind; dashed: boolean; markerAtFrom: boolean } {
  const dashed = op.includes("..");
  const markerAtFrom = op.startsWith("<") || op.startsWith("*") || op.startsWith("o");
  const core = op.replace(/[-.]/g, "");
  const kind: ClassRelKind =
    core === "<|" || core === "|>"
      ? dashed
        ? "realization"
        : "inheritance"
      : core === "*"
        ? "composition"
        : core === "o"
          ? "aggregation"
          : core === "<" || core === ">"
            ? dashed
              ? "dependency"
              : "association"
            : "link";
  return { kind, dashed, markerAtFrom };
}

function parseClass(lines: string[]): ClassDiagram {
  const classes = new Map<string, ClassBox>();
  const relations: ClassRelation[] = [];
  let open: ClassBox | null = null;
  const ensure = (id: string): ClassBox => {
    let c = classes.get(id);
    if (!c) {
      c = { id, label: id, annotation: "", attributes: [], methods: [] };
      classes.set(id, c);
    }
    return c;
  };
  const addMember = (c: ClassBox, member: string) => {
    const m = member.trim();
    if (!m) return;
    const ann = /^<<(.+)>>$/.exec(m);
    if (ann) c.annotation = ann[1];
    else if (m.includes("(")) c.methods.push(m.replace(/~([^~]*)~/g, "<$1>"));
    else c.attributes.push(m.replace(/~([^~]*)~/g, "<$1>"));
  };
  for (const line of lines) {
    if (open) {
      if (line === "}") open = null;
      else addMember(open, line);
      continue;
    }
    if (/^(direction|note|style|classDef|cssClass|click|link|callback|namespace|title|accTitle|accDescr)\b/i.test(line)) {
      if (/^namespace\b.*\{$/.test(line)) continue;
      continue;
    }
    if (line === "}") continue; // the end of a namespace
    let m = /^class\s+([\p{L}\p{N}_]+)(?:~([^~]*)~)?(?:\s*\["([^"]*)"\])?\s*(\{)?\s*(?::::\w+)?$/u.exec(line);
    if (m) {
      const c = ensure(m[1]);
      if (m[2]) c.label = `${m[1]}<${m[2]}>`;
      if (m[3]) c.label = labelText(m[3]);
      if (m[4]) open = c;
      continue;
    }
    m = /^<<(.+)>>\s+([\p{L}\p{N}_]+)$/u.exec(line);
    if (m) {
      ensure(m[2]).annotation = m[1];
      continue;
    }
    m = CLASS_REL_RE.exec(line);
    if (m) {
      const rel = classRelation(m[3]);
      ensure(m[1]);
      ensure(m[5]);
      relations.push({ from: m[1], to: m[5], ...rel, label: labelText(m[6] ?? ""), fromCard: m[2] ?? "", toCard: m[4] ?? "" });
      continue;
    }
    m = /^([\p{L}\p{N}_]+)\s*:\s*(.+)$/u.exec(line);
    if (m) {
      addMember(ensure(m[1]), m[2]);
      continue;
    }
    throw new DiagramError(`cannot read "${line}"`);
  }
  if (open) throw new DiagramError("class body without }");
  if (!classes.size) throw new DiagramError("diagram has no classes");
  return { kind: "class", classes: [...classes.values()], relations };
}

// -------------------------------------------------------------------- ER

const ER_LEFT: Record<string, ErCardinality> = { "|o": "zero-or-one", "||": "exactly-one", "}o": "zero-or-more", "}|": "one-or-more" };
const ER_RIGHT: Record<string, ErCardinality> = { "o|": "zero-or-one", "||": "exactly-one", "o{": "zero-or-more", "|{": "one-or-more" };
const ER_REL_RE = /^([\p{L}\p{N}_-]+|"[^"]+")\s*(\|o|\|\||\}o|\}\|)(--|\.\.)(o\||\|\||o\{|\|\{)\s*([\p{L}\p{N}_-]+|"[^"]+")\s*:\s*(.+)$/u;

function parseEr(lines: string[]): ErDiagram {
  const entities = new Map<string, ErEntity>();
  const relations: ErRelation[] = [];
  let open: ErEntity | null = null;
  const ensure = (raw: string): ErEntity => {
    const id = labelText(raw);
    let e = entities.get(id);
    if (!e) {
      e = { id, attributes: [] };
      entities.set(id, e);
    }
    return e;
  };
  for (const line of lines) {
    if (open) {
      if (line === "}") {
        open = null;
        continue;
      }
      const m = /^([\p{L}\p{N}_()[\],-]+)\s+([\p{L}\p{N}_()[\]-]+)((?:\s+(?:PK|FK|UK)\s*,?)*)\s*(?:"([^"]*)")?$/u.exec(line);
      if (!m) throw new DiagramError(`cannot read attribute "${line}"`);
      open.attributes.push({ type: m[1], name: m[2], keys: m[3].replace(/[\s,]+/g, " ").trim().replace(/ /g, ", "), comment: m[4] ?? "" });
      continue;
    }
    if (/^(direction|title|accTitle|accDescr|style|classDef|class)\b/i.test(line)) continue;
    let m = /^([\p{L}\p{N}_-]+|"[^"]+")\s*\{$/u.exec(line);
    if (m) {
      open = ensure(m[1]);
      continue;
    }
    m = ER_REL_RE.exec(line);
    if (m) {
      relations.push({
        from: ensure(m[1]).id,
        to: ensure(m[5]).id,
        fromCard: ER_LEFT[m[2]],
        toCard: ER_RIGHT[m[4]],
        identifying: m[3] === "--",
        label: labelText(m[6]),
      });
      continue;
    }
    m = /^([\p{L}\p{N}_-]+|"[^"]+")$/u.exec(line);
    if (m) {
      ensure(m[1]);
      continue;
    }
    throw new DiagramError(`cannot read "${line}"`);
  }
  if (open) throw new DiagramError("entity body without }");
  if (!entities.size) throw new DiagramError("diagram has no entities");
  return { kind: "er", entities: [...entities.values()], relations };
}

// --------------------------------------------------------------- XY chart

function numberList(raw: string): number[] {
  const inner = /^\[(.*)\]$/.exec(raw.trim());
  if (!inner) throw new DiagramError(`expected [numbers], got "${raw}"`);
  return inner[1].split(",").map((v) => {
    const n = Number(v.trim());
    if (v.trim() === "" || !Number.isFinite(n)) throw new DiagramError(`not a number: "${v.trim()}"`);
    return n;
  });
}

function textList(raw: string): string[] {
  const inner = /^\[(.*)\]$/.exec(raw.trim());
  if (!inner) throw new DiagramError(`expected [labels], got "${raw}"`);
  const out: string[] = [];
  for (const m of inner[1].matchAll(/\s*("([^"]*)"|[^,]+)\s*(?:,|$)/g)) out.push(m[2] ?? m[1].trim());
  return out;
}

/** An axis line's optional title and its rest. */
function axisParts(rest: string): { title: string; rest: string } {
  const s = rest.trim();
  const q = /^"([^"]*)"\s*(.*)$/.exec(s);
  if (q) return { title: q[1], rest: q[2].trim() };
  const w = /^([^\s[]+)\s*(.*)$/.exec(s);
  if (w && !/-->/.test(w[1]) && !/^-?\d/.test(w[1])) return { title: w[1], rest: w[2].trim() };
  return { title: "", rest: s };
}

function parseXyChart(lines: string[]): XyChart {
  const chart: XyChart = { kind: "xychart", title: "", xTitle: "", xLabels: [], yTitle: "", yMin: NaN, yMax: NaN, series: [] };
  let xRange: [number, number] | null = null;
  for (const line of lines) {
    let m = /^title\s+(.+)$/i.exec(line);
    if (m) {
      chart.title = labelText(m[1]);
      continue;
    }
    m = /^(x-axis|y-axis)\s*(.*)$/i.exec(line);
    if (m) {
      const { title, rest } = axisParts(m[2]);
      const range = /^(-?[\d.]+)\s*-->\s*(-?[\d.]+)$/.exec(rest);
      if (m[1].toLowerCase() === "x-axis") {
        chart.xTitle = title;
        if (rest.startsWith("[")) chart.xLabels = textList(rest);
        else if (range) xRange = [Number(range[1]), Number(range[2])];
        else if (rest) throw new DiagramError(`cannot read x-axis "${m[2]}"`);
      } else {
        chart.yTitle = title;
        if (range) {
          chart.yMin = Number(range[1]);
          chart.yMax = Number(range[2]);
        } else if (rest) throw new DiagramError(`cannot read y-axis "${m[2]}"`);
      }
      continue;
    }
    m = /^(bar|line)\s*(?:"[^"]*"\s*)?(\[.*\])$/i.exec(line);
    if (m) {
      chart.series.push({ type: m[1].toLowerCase() as "bar" | "line", values: numberList(m[2]) });
      continue;
    }
    throw new DiagramError(`cannot read "${line}"`);
  }
  if (!chart.series.length) throw new DiagramError("chart has no data");
  const count = Math.max(...chart.series.map((s) => s.values.length));
  if (!chart.xLabels.length) {
    chart.xLabels = Array.from({ length: count }, (_, i) =>
      xRange ? String(+(xRange[0] + ((xRange[1] - xRange[0]) * i) / Math.max(1, count - 1)).toFixed(2)) : String(i + 1),
    );
  }
  const all = chart.series.flatMap((s) => s.values);
  if (!Number.isFinite(chart.yMin)) chart.yMin = Math.min(0, ...all);
  if (!Number.isFinite(chart.yMax)) chart.yMax = Math.max(...all);
  if (!(chart.yMax > chart.yMin)) chart.yMax = chart.yMin + 1;
  return chart;
}
