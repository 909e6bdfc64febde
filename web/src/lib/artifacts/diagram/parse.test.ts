import { describe, expect, it } from "vitest";
import { DiagramError, diagramKind, labelText, parseDiagram, type Flowchart } from "./parse";

describe("diagramKind", () => {
  it.each([
    ["xychart-beta\nbar [1]", "xychart"],
    ["XYChart\nbar [1]", "xychart"],
    ["sequenceDiagram\nA->>B: hi", "sequence"],
    ["classDiagram; A <|-- B", "class"],
    ["erDiagram\nA ||--o{ B : has", "er"],
    ["graph LR\nA-->B", "flowchart"],
    ["stateDiagram-v2\n[*] --> A", "flowchart"],
    ["pie\n\"a\" : 1", "flowchart"],
  ])("%j is a %s", (text, kind) => {
    expect(diagramKind(text)).toBe(kind);
  });
});

function flow(text: string): Flowchart {
  const d = parseDiagram(text);
  if (d.kind !== "flowchart") throw new Error("not a flowchart");
  return d;
}

const edgeList = (d: Flowchart) => d.edges.map((e) => `${e.from}>${e.to}${e.label ? ":" + e.label : ""}`);

describe("flowcharts", () => {
  it.each([
    {
      name: "shapes, labels and a chain",
      text: "graph TD\n  A[Start] --> B{Ready?}\n  B -->|yes| C([Go]) --> D((Done))\n  B -- not yet --> A",
      nodes: { A: ["Start", "rect"], B: ["Ready?", "diamond"], C: ["Go", "stadium"], D: ["Done", "circle"] },
      edges: ["A>B", "B>C:yes", "C>D", "B>A:not yet"],
    },
    {
      name: "statements separated by semicolons, fan-out with &",
      text: "flowchart LR; a & b --> c; c -.-> d; d ==> a",
      nodes: { a: ["a", "rect"], c: ["c", "rect"], d: ["d", "rect"] },
      edges: ["a>c", "b>c", "c>d", "d>a"],
    },
    {
      name: "quoted labels may hold brackets and semicolons",
      text: 'graph TB\nq["a [b]; c"] --> r[("db")]; s[x; y] --> q',
      nodes: { q: ["a [b]; c", "rect"], r: ["db", "cylinder"], s: ["x; y", "rect"] },
      edges: ["q>r", "s>q"],
    },
    {
      name: "state diagram with start, end and transition labels",
      text: "stateDiagram-v2\n[*] --> Idle\nIdle --> Busy : job arrives\nBusy --> [*]\nnote right of Busy\n  long running\nend note",
      nodes: { Idle: ["Idle", "round"], Busy: ["Busy", "round"] },
      edges: ["[*]start1>Idle", "Idle>Busy:job arrives", "Busy>[*]end1"],
    },
  ])("$name", ({ text, nodes, edges }) => {
    const d = flow(text);
    for (const [id, [label, shape]] of Object.entries(nodes)) {
      expect(d.nodes.find((n) => n.id === id), id).toMatchObject({ label, shape });
    }
    expect(edgeList(d)).toEqual(edges);
  });

  it("reads edge styles and ends", () => {
    const d = flow("graph LR\nA --- B\nB -.- C\nC ==> D\nD --o E\nE --x F\nF <--> G\nG ~~~ H");
    expect(d.edges.map((e) => [e.line, e.start, e.end])).toEqual([
      ["solid", "none", "none"],
      ["dotted", "none", "none"],
      ["thick", "none", "arrow"],
      ["solid", "none", "circle"],
      ["solid", "none", "cross"],
      ["solid", "arrow", "arrow"],
      ["invisible", "none", "none"],
    ]);
  });

  it("nests subgraphs and keeps each node in the group it was declared in", () => {
    const d = flow("graph TB\nX --> Y\nsubgraph outer [Outer box]\n  subgraph inner\n    Y2[in]\n  end\n  Z\nend\nZ --> X");
    expect(d.groups).toEqual([
      { id: "outer", label: "Outer box", parent: null },
      { id: "inner", label: "inner", parent: "outer" },
    ]);
    expect(Object.fromEntries(d.nodes.map((n) => [n.id, n.group]))).toEqual({ X: null, Y: null, Y2: "inner", Z: "outer" });
  });

  it("drops styling, classes and click handlers, so no link survives", () => {
    const d = flow(
      'graph LR\nA --> B\nclick A "javascript:alert(1)"\nclick B call evil()\nstyle A fill:#f00\nclassDef hot fill:red\nclass A hot\nlinkStyle 0 stroke:red',
    );
    expect(d.nodes.map((n) => n.id)).toEqual(["A", "B"]);
    expect(JSON.stringify(d)).not.toMatch(/javascript|evil|fill/);
  });
});

describe("hostile labels stay plain text", () => {
  it.each([
    ["graph TD\nA[\"<script>alert(1)</script>\"] --> B", "<script>alert(1)</script>"],
    ["graph TD\nA[<img src=x onload=alert(1)>] --> B", "<img src=x onload=alert(1)>"],
    ["graph TD\nA -->|<a href=\"javascript:alert(1)\">go</a>| B", '<a href="javascript:alert(1)">go</a>'],
    ["sequenceDiagram\nA->>B: <svg onload=alert(1)>", "<svg onload=alert(1)>"],
    ["classDiagram\nclass X {\n+<script>run()\n}", "+<script>run()"],
  ])("%j", (text, label) => {
    const d = parseDiagram(text);
    // The label comes back character for character: the renderer puts it in a text node.
    expect(JSON.stringify(d)).toContain(JSON.stringify(label).slice(1, -1));
  });

  it.each([
    ["line<br>break", "line\nbreak"],
    ["a<br/>b<BR />c", "a\nb\nc"],
    ['"quoted"', "quoted"],
    ["#quot;x#quot; #35; #gt;", '"x" # >'],
    ["#1114112;", ""],
  ])("labelText(%j)", (raw, want) => {
    expect(labelText(raw)).toBe(want);
  });
});

describe("other kinds", () => {
  it("sequence diagrams: participants, aliases, messages, notes and nested blocks", () => {
    const d = parseDiagram(
      "sequenceDiagram\nautonumber\nparticipant C as Client\nactor U\nU->>C: click\nC-->>+S: GET /x\nloop retry\n  S--xC: fail\nalt ok\n  S-)C: data\nelse bad\n  Note over C,S: give up\nend\nend",
    );
    if (d.kind !== "sequence") throw new Error(d.kind);
    expect(d.participants).toEqual([
      { id: "C", label: "Client", actor: false },
      { id: "U", label: "U", actor: true },
      { id: "S", label: "S", actor: false },
    ]);
    expect(d.items.map((i) => (i.type === "message" ? `${i.from}>${i.to}:${i.end}${i.dashed ? "-" : ""}` : i.type))).toEqual([
      "U>C:arrow",
      "C>S:arrow-",
      "frameStart",
      "S>C:cross-",
      "frameStart",
      "S>C:async",
      "frameElse",
      "note",
      "frameEnd",
      "frameEnd",
    ]);
  });

  it("class diagrams: members, annotations, relations and cardinalities", () => {
    const d = parseDiagram(
      'classDiagram\nclass Shape {\n  <<interface>>\n  +int sides\n  +area() double\n}\nShape <|-- Square\nSquare "1" *-- "4" Edge : has\nSquare : +List~Edge~ edges\nA ..> B',
    );
    if (d.kind !== "class") throw new Error(d.kind);
    expect(d.classes.find((c) => c.id === "Shape")).toMatchObject({ annotation: "interface", attributes: ["+int sides"], methods: ["+area() double"] });
    expect(d.classes.find((c) => c.id === "Square")?.attributes).toEqual(["+List<Edge> edges"]);
    expect(d.relations.map((r) => [r.from, r.to, r.kind, r.markerAtFrom, r.fromCard, r.toCard, r.label])).toEqual([
      ["Shape", "Square", "inheritance", true, "", "", ""],
      ["Square", "Edge", "composition", true, "1", "4", "has"],
      ["A", "B", "dependency", false, "", "", ""],
    ]);
  });

  it("entity-relationship diagrams: cardinalities and attributes", () => {
    const d = parseDiagram('erDiagram\nCUSTOMER ||--o{ ORDER : places\nORDER }|..|| "LINE ITEM" : "contains"\nORDER {\n  string id PK\n  int customer_id FK "who ordered"\n}');
    if (d.kind !== "er") throw new Error(d.kind);
    expect(d.relations).toEqual([
      { from: "CUSTOMER", to: "ORDER", fromCard: "exactly-one", toCard: "zero-or-more", identifying: true, label: "places" },
      { from: "ORDER", to: "LINE ITEM", fromCard: "one-or-more", toCard: "exactly-one", identifying: false, label: "contains" },
    ]);
    expect(d.entities.find((e) => e.id === "ORDER")?.attributes).toEqual([
      { type: "string", name: "id", keys: "PK", comment: "" },
      { type: "int", name: "customer_id", keys: "FK", comment: "who ordered" },
    ]);
  });

  it("XY charts: axes, series and a range that covers the data", () => {
    const d = parseDiagram('xychart-beta\ntitle "Sales"\nx-axis [jan, "feb, late", mar]\ny-axis "EUR" 0 --> 100\nbar [10, 50.5, 90]\nline [5, 40, 80]');
    expect(d).toEqual({
      kind: "xychart",
      title: "Sales",
      xTitle: "",
      xLabels: ["jan", "feb, late", "mar"],
      yTitle: "EUR",
      yMin: 0,
      yMax: 100,
      series: [
        { type: "bar", values: [10, 50.5, 90] },
        { type: "line", values: [5, 40, 80] },
      ],
    });
    const auto = parseDiagram("xychart-beta\nline [-3, 7]");
    expect(auto).toMatchObject({ xLabels: ["1", "2"], yMin: -3, yMax: 7 });
  });
});

describe("malformed text is refused, so the code block stays", () => {
  it.each([
    ["empty", ""],
    ["header only", "graph TD"],
    ["bad direction", "graph SIDEWAYS\nA-->B"],
    ["unknown kind read as a flowchart", 'pie title Pets\n"Dogs" : 386'],
    ["dangling edge", "graph TD\nA -->"],
    ["unclosed subgraph", "graph TD\nsubgraph s\nA-->B"],
    ["stray end", "graph TD\nA-->B\nend"],
    ["unterminated quote", 'graph TD\nA["open --> B'],
    ["unterminated edge label", "graph TD\nA -->|oops B"],
    ["sequence: unknown line", "sequenceDiagram\nA->>B: hi\nthis is prose"],
    ["sequence: end without block", "sequenceDiagram\nA->>B: hi\nend"],
    ["sequence: open block", "sequenceDiagram\nloop x\nA->>B: hi"],
    ["class: open body", "classDiagram\nclass A {\n+x"],
    ["er: bad attribute", "erDiagram\nA {\n!!\n}"],
    ["xychart: no data", "xychart-beta\ntitle x"],
    ["xychart: not a number", "xychart-beta\nbar [1, two]"],
  ])("%s", (_, text) => {
    expect(() => parseDiagram(text)).toThrow(DiagramError);
  });
});
