// A scene to an SVG element, built node by node with DOM calls. Diagram text
// comes from files on disk, so nothing here parses markup: labels go into
// text nodes, attribute names are fixed in this file, numbers are checked to
// be finite and colours to be plain colour values before they are set.
import { FONT_FAMILY, sceneBounds, type ColorRole, type Prim, type Scene } from "./scene";

const SVG_NS = "http://www.w3.org/2000/svg";

export interface DiagramColors {
  bg: string;
  fg: string;
  line: string;
  accent: string;
  muted: string;
  surface: string;
  border: string;
  /** The background behind the whole diagram. */
  background: string;
}

/** The colours the artifacts page draws with: the theme's own variables. */
export const THEME_COLORS: DiagramColors = {
  bg: "var(--bg-inset)",
  fg: "var(--text-primary)",
  line: "var(--border-default)",
  accent: "var(--accent-blue)",
  muted: "var(--text-muted)",
  surface: "var(--bg-surface)",
  border: "var(--border-muted)",
  background: "transparent",
};

const COLOR_RE =
  /^(?:var\(--[A-Za-z0-9_-]+\)|#[0-9A-Fa-f]{3,8}|[A-Za-z]+|rgba?\(\s*[\d.]+%?\s*,\s*[\d.]+%?\s*,\s*[\d.]+%?\s*(?:,\s*[\d.]+%?\s*)?\))$/;

/** Whether a colour value is one this renderer sets: a variable, hex, a name or rgb(). */
export function isSafeColor(value: string): boolean {
  return COLOR_RE.test(value);
}

function checkColors(colors: DiagramColors) {
  for (const [role, value] of Object.entries(colors)) {
    if (typeof value !== "string" || !isSafeColor(value)) throw new Error(`invalid diagram colour for ${role}`);
  }
}

function num(v: number): string {
  if (!Number.isFinite(v)) throw new Error("diagram geometry is not finite");
  return String(Math.round(v * 100) / 100);
}

function paint(colors: DiagramColors, role: ColorRole): string {
  return role === "none" ? "none" : colors[role];
}

/** Creates an SVG element; attribute values are numbers or fixed tokens from this file. */
function el(doc: Document, tag: string, attrs: Record<string, number | string> = {}): SVGElement {
  const node = doc.createElementNS(SVG_NS, tag) as SVGElement;
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, typeof v === "number" ? num(v) : v);
  return node;
}

function stroke(node: SVGElement, colors: DiagramColors, p: { stroke: ColorRole; width?: number; dash?: boolean }) {
  node.style.setProperty("stroke", paint(colors, p.stroke));
  node.style.setProperty("stroke-width", num(p.width ?? 1.5));
  if (p.dash) node.style.setProperty("stroke-dasharray", "5 4");
}

function draw(doc: Document, colors: DiagramColors, p: Prim): SVGElement {
  switch (p.t) {
    case "group": {
      const g = el(doc, "g", { class: p.cls });
      for (const c of p.children) g.appendChild(draw(doc, colors, c));
      return g;
    }
    case "rect": {
      const r = el(doc, "rect", { x: p.x, y: p.y, width: Math.max(0, p.w), height: Math.max(0, p.h), rx: p.rx ?? 0 });
      r.style.setProperty("fill", paint(colors, p.fill));
      stroke(r, colors, p);
      return r;
    }
    case "ellipse": {
      const e = el(doc, "ellipse", { cx: p.cx, cy: p.cy, rx: Math.max(0, p.rx), ry: Math.max(0, p.ry) });
      e.style.setProperty("fill", paint(colors, p.fill));
      stroke(e, colors, p);
      return e;
    }
    case "poly": {
      const pts = p.points.map(([x, y]) => `${num(x)},${num(y)}`).join(" ");
      const e = el(doc, p.closed ? "polygon" : "polyline", { points: pts });
      e.style.setProperty("fill", p.closed ? paint(colors, p.fill) : "none");
      stroke(e, colors, p);
      e.style.setProperty("stroke-linejoin", "round");
      return e;
    }
    case "text": {
      const t = el(doc, "text", { x: p.x, y: p.y, "text-anchor": p.anchor, "dominant-baseline": "central" });
      t.style.setProperty("fill", paint(colors, p.fill));
      t.style.setProperty("font-size", `${num(p.size)}px`);
      if (p.weight) t.style.setProperty("font-weight", num(p.weight));
      if (p.italic) t.style.setProperty("font-style", "italic");
      p.lines.forEach((line, i) => {
        const span = el(doc, "tspan", { x: p.x, dy: i === 0 ? 0 : p.size * 1.3 });
        // A blank line still takes its place.
        span.textContent = line === "" ? "\u00a0" : line;
        t.appendChild(span);
      });
      return t;
    }
  }
}

/** Draws a scene as an SVG element of the given document. */
export function sceneToSvg(scene: Scene, colors: DiagramColors, doc: Document = document): SVGSVGElement {
  checkColors(colors);
  const pad = 8;
  // Notes, frames and labels may reach past the laid-out area.
  const box = sceneBounds(scene);
  const w = box.w + pad * 2;
  const h = box.h + pad * 2;
  const svg = el(doc, "svg", {
    viewBox: `${num(box.x - pad)} ${num(box.y - pad)} ${num(w)} ${num(h)}`,
    width: w,
    height: h,
    role: "img",
  }) as SVGSVGElement;
  svg.style.setProperty("max-width", "100%");
  svg.style.setProperty("height", "auto");
  svg.style.setProperty("background", colors.background);
  svg.style.setProperty("font-family", FONT_FAMILY);
  for (const p of scene.prims) svg.appendChild(draw(doc, colors, p));
  return svg;
}
