// @vitest-environment jsdom
import { beforeAll, describe, expect, it, vi } from "vitest";
import { renderMarkdown } from "../../transcript/markdown";
import { diagramBlocks, renderDiagramBlocks } from "./blocks";
import { DiagramRenderer } from "./renderer";
import { THEME_COLORS, isSafeColor, sceneToSvg } from "./svg";

// ELK runs in-thread here (jsdom has no Worker), the same library the page runs in a worker.
const renderer = new DiagramRenderer();

// Loading the layout library takes a few seconds on a busy machine; pay it once, up front.
beforeAll(() => renderer.render("graph TD\nA --> B", THEME_COLORS), 60_000);

/** Every element name, attribute name and attribute value of a tree. */
function inventory(root: Element) {
  const tags = new Set<string>();
  const attrs: [string, string][] = [];
  for (const el of [root, ...root.querySelectorAll("*")]) {
    tags.add(el.localName);
    for (const a of el.attributes) attrs.push([a.name, a.value]);
  }
  return { tags, attrs };
}

function expectInert(svg: Element) {
  const { tags, attrs } = inventory(svg);
  for (const t of tags) expect(["svg", "g", "rect", "ellipse", "polygon", "polyline", "text", "tspan"]).toContain(t);
  for (const [name, value] of attrs) {
    expect(name, `${name}=${value}`).not.toMatch(/^on|href$/i);
    expect(value).not.toMatch(/javascript:|<|url\(/i);
  }
}

describe("DiagramRenderer", () => {
  it.each([
    ["flowchart", "graph LR\nA[Load] --> B{Valid?}\nB -->|yes| C[Save]\nB -->|no| D[Reject]\nsubgraph out [Output]\nC\nD\nend", 4, 3],
    ["edge ends, drawn as parts of their edge", "graph LR\nA --x B\nB --o C\nC <--> A", 3, 3],
    ["state diagram", "stateDiagram-v2\n[*] --> Idle\nIdle --> Busy : work\nBusy --> [*]", 4, 3],
    ["class diagram", "classDiagram\nclass Shape {\n+area()\n}\nShape <|-- Square\nShape <|-- Circle", 3, 2],
    ["ER diagram", "erDiagram\nUSER ||--o{ POST : writes\nPOST }o--o{ TAG : has", 3, 2],
  ])("%s: one group per node and per edge, with coordinates", async (_, text, nodes, edges) => {
    const svg = await renderer.render(text, THEME_COLORS);
    expect(svg.querySelectorAll("g.node")).toHaveLength(nodes);
    expect(svg.querySelectorAll("g.edge")).toHaveLength(edges);
    for (const line of svg.querySelectorAll("g.edge polyline")) {
      expect(line.getAttribute("points")).toMatch(/^-?[\d.]+,-?[\d.]+( -?[\d.]+,-?[\d.]+)+$/);
    }
    const [, , w, h] = svg.getAttribute("viewBox")!.split(" ").map(Number);
    expect(w).toBeGreaterThan(50);
    expect(h).toBeGreaterThan(30);
    expectInert(svg);
  });

  it("draws sequence diagrams and XY charts", async () => {
    const seq = await renderer.render("sequenceDiagram\nA->>B: ping\nB-->>A: pong\nNote over A,B: done", THEME_COLORS);
    expect(seq.querySelectorAll("g.participant")).toHaveLength(2);
    expect(seq.querySelectorAll("g.message")).toHaveLength(2);
    expect(seq.querySelectorAll("g.note")).toHaveLength(1);
    const chart = await renderer.render("xychart-beta\nx-axis [a, b, c]\nbar [1, 2, 3]\nline [3, 2, 1]", THEME_COLORS);
    expect(chart.querySelectorAll("g.bar rect")).toHaveLength(3);
    expect(chart.querySelector("g.series polyline")?.getAttribute("points")?.split(" ")).toHaveLength(3);
  });

  it("keeps notes, frames and self-messages that reach past the participants inside the picture", async () => {
    const svg = await renderer.render(
      "sequenceDiagram\nA->>B: go\nloop forever\nB->>B: a rather long self message\nend\nNote right of B: a note well to the right of B\nNote left of A: and one to the left",
      THEME_COLORS,
    );
    const [vx, vy, vw, vh] = svg.getAttribute("viewBox")!.split(" ").map(Number);
    for (const r of svg.querySelectorAll("rect")) {
      const [x, y, w, h] = ["x", "y", "width", "height"].map((a) => Number(r.getAttribute(a)));
      expect(x).toBeGreaterThanOrEqual(vx);
      expect(y).toBeGreaterThanOrEqual(vy);
      expect(x + w).toBeLessThanOrEqual(vx + vw);
      expect(y + h).toBeLessThanOrEqual(vy + vh);
    }
  });

  it.each([
    'graph TD\nA["<script>alert(1)</script>"] --> B["<img src=x onerror=alert(2)>"]',
    'graph TD\nA -->|"<a href=javascript:alert(3)>x</a>"| B\nclick A "javascript:alert(4)"',
    "sequenceDiagram\nparticipant X as <svg onload=alert(5)>\nX->>Y: onload=alert(6)",
    "classDiagram\nclass Z {\n+<iframe src=javascript:alert(7)>\n}",
    "erDiagram\nQ {\nstring onload PK \"<script>x</script>\"\n}",
  ])("hostile labels come out as text only: %j", async (text) => {
    const svg = await renderer.render(text, THEME_COLORS);
    expectInert(svg);
    // What the label said is still there to read, as characters.
    const shown = svg.textContent ?? "";
    expect(shown).toMatch(/alert|onload|script/);
  });

  it("refuses colours that are not plain colour values", async () => {
    expect(isSafeColor("var(--accent-blue)")).toBe(true);
    expect(isSafeColor("#12abEF")).toBe(true);
    expect(isSafeColor("rgb(1, 2, 3)")).toBe(true);
    for (const bad of ["red; background:url(x)", "url(javascript:alert(1))", "var(--x) ; x", 'expression("x")']) {
      expect(isSafeColor(bad), bad).toBe(false);
      expect(() => sceneToSvg({ width: 1, height: 1, prims: [] }, { ...THEME_COLORS, accent: bad })).toThrow();
    }
  });
});

describe("renderDiagramBlocks", () => {
  function page(markdown: string): HTMLElement {
    const root = document.createElement("article");
    root.innerHTML = renderMarkdown(markdown);
    document.body.replaceChildren(root);
    return root;
  }

  it("replaces valid diagram blocks, keeps invalid ones and other code as code", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const root = page(
      [
        "# Plan",
        "```mermaid\ngraph TD\nA[a &amp; <b>] --> B\n```",
        "```mermaid\nthis is not a diagram\n```",
        "```js\nconst mermaid = 1;\n```",
        "- item\n\n  ```mermaid\n  sequenceDiagram\n  A->>B: hi\n  ```",
      ].join("\n\n"),
    );
    expect(diagramBlocks(root)).toHaveLength(3);
    expect(await renderDiagramBlocks(root, renderer, THEME_COLORS)).toBe(2);
    expect(warn).toHaveBeenCalledTimes(1);
    const diagrams = root.querySelectorAll(".mermaid-diagram > svg");
    expect(diagrams).toHaveLength(2);
    // The block's text was read back decoded: the label is the literal text, not markup.
    expect(diagrams[0].querySelector("g.node text")?.textContent).toBe("a &amp; <b>");
    expect(root.querySelector("li .mermaid-diagram")).not.toBeNull();
    expect(root.querySelector("code.language-mermaid")?.textContent).toContain("this is not a diagram");
    expect(root.querySelector("code.language-js")).not.toBeNull();
  });

  it("leaves the page alone once it shows something else", async () => {
    const root = page("```mermaid\ngraph TD\nA --> B\n```");
    expect(await renderDiagramBlocks(root, renderer, THEME_COLORS, () => false)).toBe(0);
    expect(root.querySelector(".mermaid-diagram")).toBeNull();
    expect(root.querySelector("code.language-mermaid")).not.toBeNull();
  });

  it("never runs markup smuggled through the Markdown around a diagram", async () => {
    const root = page('<img src=x onerror="window.__pwned=1">\n\n```mermaid\ngraph TD\nA["</code></pre><img src=x onerror=window.__pwned=2>"] --> B\n```');
    await renderDiagramBlocks(root, renderer, THEME_COLORS);
    expect(root.querySelectorAll("[onerror]")).toHaveLength(0);
    expect(root.querySelectorAll(".mermaid-diagram img, svg img")).toHaveLength(0);
    expect(root.querySelector(".mermaid-diagram g.node text")?.textContent).toContain("<img src=x onerror=window.__pwned=2>");
  });
});
