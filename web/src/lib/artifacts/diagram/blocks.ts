// Diagram blocks of rendered Markdown: the code blocks marked as diagram
// text, found in the already sanitised DOM and replaced by the renderer's
// SVG. The code text is read back as the DOM's text (entities decoded), so
// the SVG never passes through an HTML string.
import type { DiagramColors } from "./svg";

/** Code blocks whose language is the diagram language, in document order. */
export function diagramBlocks(root: ParentNode): HTMLPreElement[] {
  const out: HTMLPreElement[] = [];
  for (const code of root.querySelectorAll("pre > code")) {
    const pre = code.parentElement as HTMLPreElement;
    if (code.className === "language-mermaid" && pre.firstElementChild === code && pre.childElementCount === 1) out.push(pre);
  }
  return out;
}

export interface SvgRenderer {
  render(text: string, colors: DiagramColors, doc?: Document): Promise<SVGSVGElement>;
}

/**
 * Replaces each diagram block under `root` with a "mermaid-diagram" element
 * holding its SVG. A block whose text does not render stays a code block.
 * `current` tells whether the page still shows the same content; when it
 * turns false, the rest is left alone. Answers how many were replaced.
 */
export async function renderDiagramBlocks(
  root: HTMLElement,
  renderer: SvgRenderer,
  colors: DiagramColors,
  current: () => boolean = () => true,
): Promise<number> {
  let replaced = 0;
  for (const pre of diagramBlocks(root)) {
    const text = (pre.firstElementChild?.textContent ?? "").trim();
    let svg: SVGSVGElement;
    try {
      svg = await renderer.render(text, colors, root.ownerDocument);
    } catch (e) {
      console.warn("diagram not rendered:", e instanceof Error ? e.message : e);
      continue;
    }
    if (!current() || !pre.isConnected) return replaced;
    const box = root.ownerDocument.createElement("div");
    box.className = "mermaid-diagram";
    box.setAttribute("role", "button");
    box.setAttribute("tabindex", "0");
    box.setAttribute("title", "Open full screen");
    box.appendChild(svg);
    pre.replaceWith(box);
    replaced++;
  }
  return replaced;
}
