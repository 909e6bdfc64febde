// The drawing of a diagram as plain data: a few primitive shapes in
// diagram coordinates, coloured by role. Layout code produces a scene; only
// svg.ts turns one into DOM nodes.

/** The colours a diagram is drawn with, by role. */
export type ColorRole = "bg" | "fg" | "line" | "accent" | "muted" | "surface" | "border" | "none";

/** Parts of a diagram that the page (and its tests) can address by class. */
export type GroupClass = "node" | "edge" | "marker" | "cluster" | "edge-label" | "participant" | "message" | "note" | "frame" | "bar" | "series" | "axis" | "title";

export interface Stroke {
  stroke: ColorRole;
  width?: number;
  dash?: boolean;
}

export type Prim =
  | ({ t: "rect"; x: number; y: number; w: number; h: number; rx?: number; fill: ColorRole } & Stroke)
  | ({ t: "ellipse"; cx: number; cy: number; rx: number; ry: number; fill: ColorRole } & Stroke)
  | ({ t: "poly"; points: [number, number][]; closed: boolean; fill: ColorRole } & Stroke)
  | {
      t: "text";
      x: number;
      y: number;
      lines: string[];
      anchor: "start" | "middle" | "end";
      size: number;
      weight?: number;
      fill: ColorRole;
      italic?: boolean;
    }
  | { t: "group"; cls: GroupClass; children: Prim[] };

export interface Scene {
  width: number;
  height: number;
  prims: Prim[];
}

export const FONT_FAMILY = "Inter, sans-serif";
export const FONT_SIZE = 14;
export const LINE_HEIGHT = 1.3;

let measureCtx: OffscreenCanvasRenderingContext2D | null | undefined;

/** Width of one line of text in pixels: the browser's own metrics, else an estimate. */
export function textWidth(text: string, size = FONT_SIZE, weight = 400): number {
  if (measureCtx === undefined) {
    measureCtx = null;
    try {
      if (typeof OffscreenCanvas !== "undefined") measureCtx = new OffscreenCanvas(1, 1).getContext("2d");
    } catch {
      measureCtx = null;
    }
  }
  if (measureCtx) {
    measureCtx.font = `${weight} ${size}px ${FONT_FAMILY}`;
    return measureCtx.measureText(text).width;
  }
  return text.length * size * 0.58;
}

/** Size of a label that may span several lines. */
export function labelSize(text: string, size = FONT_SIZE, weight = 400): { w: number; h: number; lines: string[] } {
  const lines = text.split("\n");
  const w = Math.max(0, ...lines.map((l) => textWidth(l, size, weight)));
  return { w, h: lines.length * size * LINE_HEIGHT, lines };
}

/** A text primitive whose block of lines is centred vertically on y. */
export function centredText(x: number, y: number, text: string, size = FONT_SIZE, fill: ColorRole = "fg", weight?: number): Prim {
  const lines = text.split("\n");
  const top = y - (lines.length * size * LINE_HEIGHT) / 2 + (size * LINE_HEIGHT) / 2;
  return { t: "text", x, y: top, lines, anchor: "middle", size, fill, weight };
}

/** A filled arrowhead whose tip is at `to`, pointing along from → to. */
export function arrowHead(from: [number, number], to: [number, number], size = 9, fill: ColorRole = "muted", hollow = false): Prim {
  const [dx, dy] = [to[0] - from[0], to[1] - from[1]];
  const len = Math.hypot(dx, dy) || 1;
  const [ux, uy] = [dx / len, dy / len];
  const back: [number, number] = [to[0] - ux * size, to[1] - uy * size];
  const half = size * 0.5;
  return {
    t: "poly",
    points: [to, [back[0] - uy * half, back[1] + ux * half], [back[0] + uy * half, back[1] - ux * half]],
    closed: true,
    fill: hollow ? "bg" : fill,
    stroke: fill,
    width: 1.2,
  };
}

/** A diamond whose tip is at `to`, pointing along from → to (composition and aggregation). */
export function diamondHead(from: [number, number], to: [number, number], filled: boolean, size = 14): Prim {
  const [dx, dy] = [to[0] - from[0], to[1] - from[1]];
  const len = Math.hypot(dx, dy) || 1;
  const [ux, uy] = [dx / len, dy / len];
  const mid: [number, number] = [to[0] - (ux * size) / 2, to[1] - (uy * size) / 2];
  const back: [number, number] = [to[0] - ux * size, to[1] - uy * size];
  const half = size * 0.3;
  return {
    t: "poly",
    points: [to, [mid[0] - uy * half, mid[1] + ux * half], back, [mid[0] + uy * half, mid[1] - ux * half]],
    closed: true,
    fill: filled ? "muted" : "bg",
    stroke: "muted",
    width: 1.2,
  };
}

/** Every group of the given class, depth first. */
export function groupsOf(prims: Prim[], cls: GroupClass): Prim[] {
  const out: Prim[] = [];
  const walk = (list: Prim[]) => {
    for (const p of list) {
      if (p.t !== "group") continue;
      if (p.cls === cls) out.push(p);
      walk(p.children);
    }
  };
  walk(prims);
  return out;
}

/** Every text line of a scene, in drawing order. */
export function sceneText(prims: Prim[]): string[] {
  const out: string[] = [];
  for (const p of prims) {
    if (p.t === "text") out.push(...p.lines);
    else if (p.t === "group") out.push(...sceneText(p.children));
  }
  return out;
}

/** The box every primitive of a scene lies in, text included (by its measured width). */
export function sceneBounds(scene: Scene): { x: number; y: number; w: number; h: number } {
  let [x0, y0, x1, y1] = [0, 0, scene.width, scene.height];
  const add = (x: number, y: number) => {
    x0 = Math.min(x0, x);
    y0 = Math.min(y0, y);
    x1 = Math.max(x1, x);
    y1 = Math.max(y1, y);
  };
  const walk = (list: Prim[]) => {
    for (const p of list) {
      if (p.t === "group") walk(p.children);
      else if (p.t === "rect") (add(p.x, p.y), add(p.x + p.w, p.y + p.h));
      else if (p.t === "ellipse") (add(p.cx - p.rx, p.cy - p.ry), add(p.cx + p.rx, p.cy + p.ry));
      else if (p.t === "poly") p.points.forEach(([x, y]) => add(x, y));
      else {
        const w = Math.max(0, ...p.lines.map((l) => textWidth(l, p.size, p.weight)));
        const left = p.anchor === "start" ? p.x : p.anchor === "end" ? p.x - w : p.x - w / 2;
        add(left, p.y - p.size * 0.7);
        add(left + w, p.y + (p.lines.length - 1) * p.size * LINE_HEIGHT + p.size * 0.7);
      }
    }
  };
  walk(scene.prims);
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}
