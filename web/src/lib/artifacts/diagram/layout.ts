// Diagram models to scenes. Flowcharts, class and entity-relationship
// diagrams are graphs laid out by ELK (through the `GraphLayout` the caller
// hands in, which runs it off the page's thread); sequence diagrams and XY
// charts have a fixed geometry computed here.
import type { ElkExtendedEdge, ElkNode } from "elkjs/lib/elk-api";
import type { ClassDiagram, Diagram, ErCardinality, ErDiagram, Flowchart, FlowNode, SequenceDiagram, XyChart } from "./parse";
import {
  FONT_SIZE,
  LINE_HEIGHT,
  arrowHead,
  centredText,
  diamondHead,
  labelSize,
  textWidth,
  type Prim,
  type Scene,
} from "./scene";

/** Runs ELK on a graph and answers it with positions. */
export type GraphLayout = (graph: ElkNode) => Promise<ElkNode>;

const ELK_DIRECTION = { TB: "DOWN", BT: "UP", LR: "RIGHT", RL: "LEFT" } as const;

function baseOptions(direction: string): Record<string, string> {
  return {
    "elk.algorithm": "layered",
    "elk.direction": direction,
    "elk.hierarchyHandling": "INCLUDE_CHILDREN",
    "elk.json.edgeCoords": "ROOT",
    "elk.json.shapeCoords": "ROOT",
    "elk.edgeRouting": "ORTHOGONAL",
    "elk.edgeLabels.inlineEdgeLabels": "true",
    "elk.layered.spacing.nodeNodeBetweenLayers": "50",
    "elk.spacing.nodeNode": "40",
    "elk.spacing.edgeLabel": "4",
    "elk.padding": "[top=0,left=0,bottom=0,right=0]",
    // Written order decides which edge of a cycle points back, so the first
    // node stays on top as the author wrote it.
    "elk.layered.cycleBreaking.strategy": "MODEL_ORDER",
    "elk.layered.considerModelOrder.strategy": "NODES_AND_EDGES",
  };
}

type Pt = [number, number];

function edgePoints(e: ElkExtendedEdge): Pt[] {
  const s = e.sections?.[0];
  if (!s) return [];
  return [[s.startPoint.x, s.startPoint.y], ...(s.bendPoints ?? []).map((b): Pt => [b.x, b.y]), [s.endPoint.x, s.endPoint.y]];
}

function allNodes(n: ElkNode): ElkNode[] {
  return (n.children ?? []).flatMap((c) => [c, ...allNodes(c)]);
}

function edgeLabelPrims(e: ElkExtendedEdge): Prim[] {
  const out: Prim[] = [];
  for (const l of e.labels ?? []) {
    if (!l.text || l.x === undefined || l.y === undefined) continue;
    const w = l.width ?? 0;
    const h = l.height ?? 0;
    out.push({
      t: "group",
      cls: "edge-label",
      children: [
        { t: "rect", x: l.x - 2, y: l.y, w: w + 4, h, rx: 3, fill: "surface", stroke: "none" },
        centredText(l.x + w / 2, l.y + h / 2, l.text, FONT_SIZE - 2),
      ],
    });
  }
  return out;
}

// ------------------------------------------------------------- flowchart

function nodeSize(n: FlowNode): { width: number; height: number } {
  if (n.shape === "start" || n.shape === "end") return { width: 18, height: 18 };
  const { w, h } = labelSize(n.label);
  const padX = 16;
  const padY = 10;
  switch (n.shape) {
    case "circle": {
      const d = Math.max(w, h) + 16;
      return { width: d, height: d };
    }
    case "diamond": {
      const s = w + h + 24;
      return { width: Math.max(s, 40), height: Math.max(s * 0.6, 40) };
    }
    case "hexagon":
    case "parallelogram":
      return { width: w + padX * 2 + h, height: h + padY * 2 };
    case "cylinder":
      return { width: w + padX * 2, height: h + padY * 2 + 12 };
    default:
      return { width: w + padX * 2, height: h + padY * 2 };
  }
}

function shapePrims(n: FlowNode, x: number, y: number, w: number, h: number): Prim[] {
  const cx = x + w / 2;
  const cy = y + h / 2;
  const fill = "bg" as const;
  const stroke = "accent" as const;
  switch (n.shape) {
    case "start":
      return [{ t: "ellipse", cx, cy, rx: w / 2, ry: h / 2, fill: "fg", stroke: "fg" }];
    case "end":
      return [
        { t: "ellipse", cx, cy, rx: w / 2, ry: h / 2, fill: "none", stroke: "fg" },
        { t: "ellipse", cx, cy, rx: w / 2 - 4, ry: h / 2 - 4, fill: "fg", stroke: "none" },
      ];
    case "circle":
      return [{ t: "ellipse", cx, cy, rx: w / 2, ry: h / 2, fill, stroke }];
    case "diamond":
      return [{ t: "poly", points: [[cx, y], [x + w, cy], [cx, y + h], [x, cy]], closed: true, fill, stroke }];
    case "hexagon": {
      const k = h / 2;
      return [{ t: "poly", points: [[x + k, y], [x + w - k, y], [x + w, cy], [x + w - k, y + h], [x + k, y + h], [x, cy]], closed: true, fill, stroke }];
    }
    case "parallelogram": {
      const k = h / 2;
      return [{ t: "poly", points: [[x + k, y], [x + w, y], [x + w - k, y + h], [x, y + h]], closed: true, fill, stroke }];
    }
    case "cylinder":
      return [
        { t: "rect", x, y: y + 6, w, h: h - 12, fill, stroke },
        { t: "ellipse", cx, cy: y + h - 6, rx: w / 2, ry: 6, fill, stroke },
        { t: "rect", x: x + 1, y: y + 6, w: w - 2, h: h - 13, fill, stroke: "none" },
        { t: "ellipse", cx, cy: y + 6, rx: w / 2, ry: 6, fill, stroke },
      ];
    case "subroutine":
      return [
        { t: "rect", x, y, w, h, fill, stroke },
        { t: "poly", points: [[x + 6, y], [x + 6, y + h]], closed: false, fill: "none", stroke },
        { t: "poly", points: [[x + w - 6, y], [x + w - 6, y + h]], closed: false, fill: "none", stroke },
      ];
    case "round":
      return [{ t: "rect", x, y, w, h, rx: 8, fill, stroke }];
    case "stadium":
      return [{ t: "rect", x, y, w, h, rx: h / 2, fill, stroke }];
    default:
      return [{ t: "rect", x, y, w, h, rx: 2, fill, stroke }];
  }
}

function endMarker(pts: Pt[], atEnd: boolean, kind: string): Prim | null {
  if (pts.length < 2 || kind === "none") return null;
  const [a, b] = atEnd ? [pts[pts.length - 2], pts[pts.length - 1]] : [pts[1], pts[0]];
  if (kind === "arrow") return arrowHead(a, b);
  if (kind === "circle") {
    const len = Math.hypot(b[0] - a[0], b[1] - a[1]) || 1;
    return { t: "ellipse", cx: b[0] - ((b[0] - a[0]) / len) * 5, cy: b[1] - ((b[1] - a[1]) / len) * 5, rx: 4, ry: 4, fill: "bg", stroke: "muted" };
  }
  const s = 5;
  return {
    t: "group",
    cls: "marker",
    children: [
      { t: "poly", points: [[b[0] - s, b[1] - s], [b[0] + s, b[1] + s]], closed: false, fill: "none", stroke: "muted", width: 2 },
      { t: "poly", points: [[b[0] - s, b[1] + s], [b[0] + s, b[1] - s]], closed: false, fill: "none", stroke: "muted", width: 2 },
    ],
  };
}

export async function layoutFlowchart(d: Flowchart, layout: GraphLayout): Promise<Scene> {
  const elkNodes = new Map<string, ElkNode>();
  const root: ElkNode = { id: "__root", layoutOptions: baseOptions(ELK_DIRECTION[d.direction]), children: [], edges: [] };
  const groupIds = new Set(d.groups.map((g) => g.id));
  for (const g of d.groups) {
    const { w, h } = labelSize(g.label, FONT_SIZE - 1, 600);
    elkNodes.set("g:" + g.id, {
      id: "g:" + g.id,
      children: [],
      layoutOptions: { "elk.padding": `[top=${Math.ceil(h + 16)},left=14,bottom=14,right=14]`, "elk.nodeSize.minimum": `(${Math.ceil(w + 28)}, 40)` },
    });
  }
  for (const g of d.groups) {
    const parent = g.parent ? elkNodes.get("g:" + g.parent)! : root;
    parent.children!.push(elkNodes.get("g:" + g.id)!);
  }
  for (const n of d.nodes) {
    // A node named like a group is drawn as the group (an edge may point at a subgraph).
    if (groupIds.has(n.id)) continue;
    const node: ElkNode = { id: "n:" + n.id, ...nodeSize(n) };
    elkNodes.set(node.id, node);
    const parent = n.group ? elkNodes.get("g:" + n.group)! : root;
    parent.children!.push(node);
  }
  const ref = (id: string) => (groupIds.has(id) ? "g:" + id : "n:" + id);
  d.edges.forEach((e, i) => {
    const labels = e.label ? [{ text: e.label, ...((s) => ({ width: s.w + 4, height: s.h }))(labelSize(e.label, FONT_SIZE - 2)) }] : [];
    root.edges!.push({ id: "e" + i, sources: [ref(e.from)], targets: [ref(e.to)], labels });
  });

  const out = await layout(root);
  const placed = new Map(allNodes(out).map((n) => [n.id, n]));
  const prims: Prim[] = [];
  const depthOf = (id: string | null): number => (id ? 1 + depthOf(d.groups.find((g) => g.id === id)?.parent ?? null) : 0);
  for (const g of [...d.groups].sort((a, b) => depthOf(a.id) - depthOf(b.id))) {
    const p = placed.get("g:" + g.id);
    if (!p) continue;
    prims.push({
      t: "group",
      cls: "cluster",
      children: [
        { t: "rect", x: p.x!, y: p.y!, w: p.width!, h: p.height!, rx: 6, fill: "surface", stroke: "border" },
        { t: "text", x: p.x! + p.width! / 2, y: p.y! + 8 + (FONT_SIZE * LINE_HEIGHT) / 2, lines: g.label.split("\n"), anchor: "middle", size: FONT_SIZE - 1, weight: 600, fill: "muted" },
      ],
    });
  }
  for (const n of d.nodes) {
    const p = placed.get("n:" + n.id);
    if (!p) continue;
    const children = shapePrims(n, p.x!, p.y!, p.width!, p.height!);
    if (n.label && n.shape !== "start" && n.shape !== "end") children.push(centredText(p.x! + p.width! / 2, p.y! + p.height! / 2, n.label));
    prims.push({ t: "group", cls: "node", children });
  }
  for (const e of out.edges ?? []) {
    const model = d.edges[Number(e.id.slice(1))];
    if (model.line === "invisible") continue;
    const pts = edgePoints(e);
    if (pts.length < 2) continue;
    const children: Prim[] = [
      { t: "poly", points: pts, closed: false, fill: "none", stroke: "muted", width: model.line === "thick" ? 3 : 1.5, dash: model.line === "dotted" },
    ];
    for (const m of [endMarker(pts, true, model.end), endMarker(pts, false, model.start)]) if (m) children.push(m);
    prims.push({ t: "group", cls: "edge", children });
    prims.push(...edgeLabelPrims(e));
  }
  return { width: out.width ?? 0, height: out.height ?? 0, prims };
}

// --------------------------------------------------- class and ER boxes

interface BoxSection {
  rows: string[];
  italic?: boolean;
}

/** A box of a title row and sections of rows, as class and entity boxes are drawn. */
function boxSize(title: string[], sections: BoxSection[]): { width: number; height: number } {
  const row = FONT_SIZE * LINE_HEIGHT;
  const widths = [
    ...title.map((t) => textWidth(t, FONT_SIZE, 600)),
    ...sections.flatMap((s) => s.rows.map((r) => textWidth(r, FONT_SIZE - 1))),
  ];
  const rows = sections.reduce((n, s) => n + Math.max(1, s.rows.length), 0);
  return { width: Math.max(80, ...widths) + 24, height: title.length * row + 12 + rows * row + sections.length * 8 };
}

function boxPrims(x: number, y: number, w: number, title: string[], sections: BoxSection[], h: number): Prim[] {
  const row = FONT_SIZE * LINE_HEIGHT;
  const out: Prim[] = [{ t: "rect", x, y, w, h, rx: 3, fill: "bg", stroke: "accent" }];
  let cy = y + 6;
  out.push({ t: "text", x: x + w / 2, y: cy + row / 2, lines: title, anchor: "middle", size: FONT_SIZE, weight: 600, fill: "fg" });
  cy += title.length * row + 6;
  for (const s of sections) {
    out.push({ t: "poly", points: [[x, cy], [x + w, cy]], closed: false, fill: "none", stroke: "accent", width: 1 });
    cy += 4;
    if (s.rows.length) {
      out.push({ t: "text", x: x + 10, y: cy + row / 2, lines: s.rows, anchor: "start", size: FONT_SIZE - 1, fill: "fg", italic: s.italic });
    }
    cy += Math.max(1, s.rows.length) * row + 4;
  }
  return out;
}

async function layoutBoxes(
  boxes: { id: string; title: string[]; sections: BoxSection[] }[],
  edges: { from: string; to: string; label: string }[],
  layout: GraphLayout,
  decorate: (i: number, pts: Pt[]) => Prim[],
): Promise<Scene> {
  const root: ElkNode = { id: "__root", layoutOptions: baseOptions("DOWN"), children: [], edges: [] };
  for (const b of boxes) root.children!.push({ id: "n:" + b.id, ...boxSize(b.title, b.sections) });
  edges.forEach((e, i) => {
    const labels = e.label ? [{ text: e.label, ...((s) => ({ width: s.w + 4, height: s.h }))(labelSize(e.label, FONT_SIZE - 2)) }] : [];
    root.edges!.push({ id: "e" + i, sources: ["n:" + e.from], targets: ["n:" + e.to], labels });
  });
  const out = await layout(root);
  const placed = new Map(allNodes(out).map((n) => [n.id, n]));
  const prims: Prim[] = [];
  for (const b of boxes) {
    const p = placed.get("n:" + b.id);
    if (p) prims.push({ t: "group", cls: "node", children: boxPrims(p.x!, p.y!, p.width!, b.title, b.sections, p.height!) });
  }
  for (const e of out.edges ?? []) {
    const i = Number(e.id.slice(1));
    const pts = edgePoints(e);
    if (pts.length < 2) continue;
    prims.push({ t: "group", cls: "edge", children: decorate(i, pts) });
    prims.push(...edgeLabelPrims(e));
  }
  return { width: out.width ?? 0, height: out.height ?? 0, prims };
}

/** A small text beside an edge's end (cardinalities). */
function endText(pts: Pt[], atEnd: boolean, text: string): Prim | null {
  if (!text) return null;
  const [a, b] = atEnd ? [pts[pts.length - 2], pts[pts.length - 1]] : [pts[1], pts[0]];
  const len = Math.hypot(b[0] - a[0], b[1] - a[1]) || 1;
  const [ux, uy] = [(b[0] - a[0]) / len, (b[1] - a[1]) / len];
  return { t: "text", x: b[0] - ux * 14 - uy * 12, y: b[1] - uy * 14 + ux * 12, lines: [text], anchor: "middle", size: FONT_SIZE - 3, fill: "muted" };
}

export function layoutClass(d: ClassDiagram, layout: GraphLayout): Promise<Scene> {
  const boxes = d.classes.map((c) => ({
    id: c.id,
    title: c.annotation ? [`«${c.annotation}»`, c.label] : [c.label],
    sections: [{ rows: c.attributes }, { rows: c.methods }],
  }));
  return layoutBoxes(boxes, d.relations, layout, (i, pts) => {
    const r = d.relations[i];
    const out: Prim[] = [{ t: "poly", points: pts, closed: false, fill: "none", stroke: "muted", dash: r.dashed }];
    // Markers sit at the end the arrow's head was written on.
    const atEnd = !r.markerAtFrom;
    const [a, b] = atEnd ? [pts[pts.length - 2], pts[pts.length - 1]] : [pts[1], pts[0]];
    if (r.kind === "inheritance" || r.kind === "realization") out.push(arrowHead(a, b, 12, "muted", true));
    else if (r.kind === "composition" || r.kind === "aggregation") out.push(diamondHead(a, b, r.kind === "composition"));
    else if (r.kind === "association" || r.kind === "dependency") out.push(arrowHead(a, b));
    for (const t of [endText(pts, false, r.fromCard), endText(pts, true, r.toCard)]) if (t) out.push(t);
    return out;
  });
}

const ER_TEXT: Record<ErCardinality, string> = { "zero-or-one": "0..1", "exactly-one": "1", "zero-or-more": "0..*", "one-or-more": "1..*" };

export function layoutEr(d: ErDiagram, layout: GraphLayout): Promise<Scene> {
  const boxes = d.entities.map((e) => ({
    id: e.id,
    title: [e.id],
    sections: e.attributes.length
      ? [{ rows: e.attributes.map((a) => [a.type, a.name, a.keys, a.comment && `"${a.comment}"`].filter(Boolean).join(" ")) }]
      : [],
  }));
  return layoutBoxes(boxes, d.relations, layout, (i, pts) => {
    const r = d.relations[i];
    const out: Prim[] = [{ t: "poly", points: pts, closed: false, fill: "none", stroke: "muted", dash: !r.identifying }];
    for (const t of [endText(pts, false, ER_TEXT[r.fromCard]), endText(pts, true, ER_TEXT[r.toCard])]) if (t) out.push(t);
    return out;
  });
}

// -------------------------------------------------------------- sequence

export function layoutSequence(d: SequenceDiagram): Scene {
  const row = FONT_SIZE * LINE_HEIGHT;
  const boxH = 36;
  const gap = 40;
  const widths = d.participants.map((p) => labelSize(p.label, FONT_SIZE, 600).w + 28);
  // Room between neighbours for the longest message between them.
  const spans = new Array(Math.max(0, d.participants.length - 1)).fill(gap) as number[];
  const index = new Map(d.participants.map((p, i) => [p.id, i]));
  for (const it of d.items) {
    if (it.type !== "message") continue;
    const [a, b] = [index.get(it.from)!, index.get(it.to)!].sort((x, y) => x - y);
    const need = labelSize(it.text, FONT_SIZE - 1).w + 24;
    if (a === b) {
      if (a < spans.length) spans[a] = Math.max(spans[a], need);
      continue;
    }
    const per = need / (b - a);
    for (let k = a; k < b; k++) spans[k] = Math.max(spans[k], per);
  }
  const centres: number[] = [];
  let x = 0;
  d.participants.forEach((_, i) => {
    centres.push(x + widths[i] / 2);
    x += widths[i] + (spans[i] ?? 0);
  });
  const width = x;
  const prims: Prim[] = [];
  let y = boxH + 20;
  const frames: { kind: string; label: string; top: number; elses: { y: number; label: string }[] }[] = [];
  const body: Prim[] = [];
  for (const it of d.items) {
    if (it.type === "message") {
      const a = centres[index.get(it.from)!];
      const b = centres[index.get(it.to)!];
      const lines = it.text ? it.text.split("\n") : [];
      y += lines.length * row;
      const children: Prim[] = [];
      if (lines.length) children.push({ t: "text", x: a === b ? a + 24 : (a + b) / 2, y: y - lines.length * row + row / 2 - 4, lines, anchor: a === b ? "start" : "middle", size: FONT_SIZE - 1, fill: "fg" });
      if (a === b) {
        const pts: Pt[] = [[a, y], [a + 18, y], [a + 18, y + 14], [a, y + 14]];
        children.push({ t: "poly", points: pts, closed: false, fill: "none", stroke: "fg", dash: it.dashed, width: 1.2 });
        if (it.end !== "open") children.push(arrowHead(pts[2], pts[3], 8, "fg"));
        y += 14;
      } else {
        children.push({ t: "poly", points: [[a, y], [b, y]], closed: false, fill: "none", stroke: "fg", dash: it.dashed, width: 1.2 });
        if (it.end === "arrow" || it.end === "async") children.push(arrowHead([a, y], [b, y], 8, "fg", it.end === "async"));
        if (it.end === "cross") children.push(endMarker([[a, y], [b, y]], true, "cross")!);
      }
      body.push({ t: "group", cls: "message", children });
      y += 16;
    } else if (it.type === "note") {
      const cols = it.over.map((id) => centres[index.get(id)!]);
      const size = labelSize(it.text, FONT_SIZE - 1);
      const w = Math.max(size.w + 16, it.placement === "over" ? Math.max(...cols) - Math.min(...cols) + 40 : 0);
      const left = it.placement === "left" ? Math.min(...cols) - w - 10 : it.placement === "right" ? Math.max(...cols) + 10 : (Math.min(...cols) + Math.max(...cols)) / 2 - w / 2;
      const h = size.h + 12;
      body.push({
        t: "group",
        cls: "note",
        children: [
          { t: "rect", x: left, y, w, h, rx: 2, fill: "surface", stroke: "border" },
          centredText(left + w / 2, y + h / 2, it.text, FONT_SIZE - 1),
        ],
      });
      y += h + 12;
    } else if (it.type === "frameStart") {
      frames.push({ kind: it.kind, label: it.label, top: y, elses: [] });
      y += row + 10;
    } else if (it.type === "frameElse") {
      frames.at(-1)!.elses.push({ y, label: it.label });
      y += row + 8;
    } else {
      const f = frames.pop()!;
      const depth = frames.length;
      const left = -10 + depth * 6;
      const right = width + 10 - depth * 6;
      const children: Prim[] = [{ t: "rect", x: left, y: f.top, w: right - left, h: y - f.top, rx: 2, fill: "none", stroke: "border", width: 1 }];
      if (f.kind !== "rect") {
        const tag = f.kind;
        const tw = textWidth(tag, FONT_SIZE - 2, 600) + 12;
        children.push({ t: "poly", points: [[left, f.top + row + 2], [left + tw, f.top + row + 2], [left + tw + 6, f.top + row - 4], [left + tw + 6, f.top]], closed: false, fill: "none", stroke: "border", width: 1 });
        children.push({ t: "text", x: left + 6, y: f.top + row / 2 + 1, lines: [tag], anchor: "start", size: FONT_SIZE - 2, weight: 600, fill: "muted" });
        if (f.label) children.push({ t: "text", x: left + tw + 14, y: f.top + row / 2 + 1, lines: [`[${f.label}]`], anchor: "start", size: FONT_SIZE - 2, fill: "muted" });
      }
      for (const e of f.elses) {
        children.push({ t: "poly", points: [[left, e.y], [right, e.y]], closed: false, fill: "none", stroke: "border", width: 1, dash: true });
        if (e.label) children.push({ t: "text", x: left + 6, y: e.y + row / 2 + 2, lines: [`[${e.label}]`], anchor: "start", size: FONT_SIZE - 2, fill: "muted" });
      }
      body.unshift({ t: "group", cls: "frame", children });
      y += 10;
    }
  }
  const bottom = y + 10;
  d.participants.forEach((p, i) => {
    const cx = centres[i];
    const w = widths[i];
    const head = (top: number): Prim[] =>
      p.actor
        ? [
            { t: "ellipse", cx, cy: top + 6, rx: 6, ry: 6, fill: "bg", stroke: "accent" },
            { t: "poly", points: [[cx, top + 12], [cx, top + 24], [cx - 8, top + 34], [cx, top + 24], [cx + 8, top + 34]], closed: false, fill: "none", stroke: "accent" },
            { t: "poly", points: [[cx - 10, top + 17], [cx + 10, top + 17]], closed: false, fill: "none", stroke: "accent" },
            { t: "text", x: cx, y: top + 44, lines: p.label.split("\n"), anchor: "middle", size: FONT_SIZE - 1, fill: "fg" },
          ]
        : [
            { t: "rect", x: cx - w / 2, y: top, w, h: boxH, rx: 3, fill: "bg", stroke: "accent" },
            centredText(cx, top + boxH / 2, p.label, FONT_SIZE, "fg", 600),
          ];
    prims.push({
      t: "group",
      cls: "participant",
      children: [
        { t: "poly", points: [[cx, boxH], [cx, bottom]], closed: false, fill: "none", stroke: "line", dash: true, width: 1 },
        ...head(0),
        ...head(bottom),
      ],
    });
  });
  prims.push(...body);
  return { width, height: bottom + boxH + (d.participants.some((p) => p.actor) ? 12 : 0), prims };
}

// --------------------------------------------------------------- XY chart

function niceTicks(min: number, max: number, count = 5): number[] {
  const raw = (max - min) / count;
  const mag = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw) ?? raw;
  const out: number[] = [];
  for (let v = Math.ceil(min / step) * step; v <= max + step * 1e-9; v += step) out.push(+v.toFixed(10));
  return out;
}

export function layoutXyChart(d: XyChart): Scene {
  const plotW = Math.max(320, d.xLabels.length * 56);
  const plotH = 260;
  const ticks = niceTicks(d.yMin, d.yMax);
  const tickW = Math.max(...ticks.map((t) => textWidth(String(t), FONT_SIZE - 2))) + 10;
  const left = tickW + (d.yTitle ? 24 : 0);
  const top = d.title ? 36 : 10;
  const prims: Prim[] = [];
  if (d.title) prims.push({ t: "group", cls: "title", children: [{ t: "text", x: left + plotW / 2, y: 14, lines: [d.title], anchor: "middle", size: FONT_SIZE + 2, weight: 600, fill: "fg" }] });
  const yOf = (v: number) => top + plotH - ((v - d.yMin) / (d.yMax - d.yMin)) * plotH;
  const slot = plotW / d.xLabels.length;
  const axis: Prim[] = [
    { t: "poly", points: [[left, top], [left, top + plotH], [left + plotW, top + plotH]], closed: false, fill: "none", stroke: "muted", width: 1 },
  ];
  for (const t of ticks) {
    axis.push({ t: "poly", points: [[left, yOf(t)], [left + plotW, yOf(t)]], closed: false, fill: "none", stroke: "border", width: 0.6 });
    axis.push({ t: "text", x: left - 6, y: yOf(t), lines: [String(t)], anchor: "end", size: FONT_SIZE - 2, fill: "muted" });
  }
  d.xLabels.forEach((l, i) => axis.push({ t: "text", x: left + slot * (i + 0.5), y: top + plotH + 14, lines: [l], anchor: "middle", size: FONT_SIZE - 2, fill: "muted" }));
  if (d.xTitle) axis.push({ t: "text", x: left + plotW / 2, y: top + plotH + 36, lines: [d.xTitle], anchor: "middle", size: FONT_SIZE - 1, fill: "fg" });
  if (d.yTitle) axis.push({ t: "text", x: 4, y: top - 4 > 10 ? top - 12 : top, lines: [d.yTitle], anchor: "start", size: FONT_SIZE - 1, fill: "fg" });
  prims.push({ t: "group", cls: "axis", children: axis });
  const bars = d.series.filter((s) => s.type === "bar");
  const barW = (slot * 0.7) / Math.max(1, bars.length);
  const zero = yOf(Math.max(d.yMin, Math.min(d.yMax, 0)));
  bars.forEach((s, k) => {
    const children: Prim[] = s.values.slice(0, d.xLabels.length).map((v, i) => {
      const yv = yOf(Math.max(d.yMin, Math.min(d.yMax, v)));
      return { t: "rect", x: left + slot * i + slot * 0.15 + barW * k, y: Math.min(yv, zero), w: barW - 2, h: Math.abs(zero - yv), fill: "accent", stroke: "none" };
    });
    prims.push({ t: "group", cls: "bar", children });
  });
  for (const s of d.series.filter((x) => x.type === "line")) {
    const pts = s.values.slice(0, d.xLabels.length).map((v, i): Pt => [left + slot * (i + 0.5), yOf(Math.max(d.yMin, Math.min(d.yMax, v)))]);
    prims.push({ t: "group", cls: "series", children: [{ t: "poly", points: pts, closed: false, fill: "none", stroke: "fg", width: 2 }] });
  }
  return { width: left + plotW + 10, height: top + plotH + (d.xTitle ? 46 : 26), prims };
}

/** Any diagram to its scene. */
export function layoutDiagram(d: Diagram, layout: GraphLayout): Promise<Scene> {
  switch (d.kind) {
    case "flowchart":
      return layoutFlowchart(d, layout);
    case "class":
      return layoutClass(d, layout);
    case "er":
      return layoutEr(d, layout);
    case "sequence":
      return Promise.resolve(layoutSequence(d));
    case "xychart":
      return Promise.resolve(layoutXyChart(d));
  }
}
