// DiagramRenderer: diagram text to a detached SVG element. Parsing rejects
// what it cannot read (the caller then keeps the code block), layout runs
// off the page's thread, and the SVG is built with DOM calls only.
import { elkLayout } from "./elk";
import { layoutDiagram, type GraphLayout } from "./layout";
import { parseDiagram } from "./parse";
import { sceneToSvg, type DiagramColors } from "./svg";

export class DiagramRenderer {
  constructor(private readonly layout: GraphLayout = elkLayout) {}

  /** Renders diagram text; rejects when the text is not a diagram this renderer reads. */
  async render(text: string, colors: DiagramColors, doc: Document = document): Promise<SVGSVGElement> {
    const model = parseDiagram(text);
    const scene = await layoutDiagram(model, this.layout);
    return sceneToSvg(scene, colors, doc);
  }
}
