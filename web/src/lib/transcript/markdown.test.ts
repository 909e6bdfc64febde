// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { assetUrl, isSafeHref, renderMarkdown, sanitizeHtml } from "./markdown";

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("renderMarkdown", () => {
  const dangerous: [string, string][] = [
    ["script element", "hi <script>alert(1)</script>"],
    ["event handler on an image", '<img src="x" onerror="alert(1)">'],
    ["event handler on a link", '<a href="https://a.example" onclick="alert(1)">x</a>'],
    ["svg with onload", '<svg onload="alert(1)"><circle r="1"/></svg>'],
    ["iframe", '<iframe src="https://evil.example"></iframe>'],
    ["style element", "<style>body{display:none}</style>text"],
    ["form with action", '<form action="https://evil.example"><button formaction="javascript:alert(1)">go</button></form>'],
  ];
  for (const [name, src] of dangerous) {
    it(`removes ${name}`, () => {
      const el = dom(renderMarkdown(src));
      expect(el.querySelector("script, iframe, style, form")).toBeNull();
      for (const node of el.querySelectorAll("*")) {
        for (const attr of node.getAttributeNames()) {
          expect(attr.startsWith("on"), `${node.tagName} ${attr}`).toBe(false);
          expect(["action", "formaction"]).not.toContain(attr);
        }
      }
    });
  }

  const links: [string, string | null][] = [
    ["[a](https://example.com/x)", "https://example.com/x"],
    ["[a](http://example.com)", "http://example.com"],
    ["[a](mailto:me@example.com)", "mailto:me@example.com"],
    ["[a](javascript:alert(1))", null],
    ["[a](JaVaScRiPt:alert(1))", null],
    ['<a href="java&#x09;script:alert(1)">a</a>', null],
    ['<a href=" javascript:alert(1)">a</a>', null],
    ["[a](data:text/html,<script>alert(1)</script>)", null],
    ["[a](vbscript:msgbox)", null],
    ["[a](relative/path.md)", null],
    ["[a](//evil.example/x)", null],
  ];
  for (const [src, href] of links) {
    it(`link ${src} keeps ${href ?? "no href"}`, () => {
      const a = dom(renderMarkdown(src)).querySelector("a");
      expect(a).not.toBeNull();
      expect(a!.getAttribute("href")).toBe(href);
      if (href) {
        expect(a!.getAttribute("target")).toBe("_blank");
        expect(a!.getAttribute("rel")).toBe("noopener noreferrer");
      }
    });
  }

  it("renders GitHub-flavoured Markdown with single line breaks", () => {
    const el = dom(renderMarkdown("line one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done"));
    expect(el.querySelector("p br")).not.toBeNull();
    expect(el.querySelector("table td")?.textContent).toBe("1");
    expect(el.querySelector("input[type=checkbox]")).not.toBeNull();
  });

  it("serves repeated sources from the cache", () => {
    const a = renderMarkdown("**cached** text");
    expect(renderMarkdown("**cached** text   \n")).toBe(a);
  });
});

describe("isSafeHref", () => {
  it.each([
    ["https://x.example", true],
    ["HTTP://X.EXAMPLE", true],
    ["mailto:a@b.c", true],
    ["javascript:void(0)", false],
    ["\tjavascript:alert(1)", false],
    ["ftp://x.example", false],
    ["", false],
  ])("%s → %s", (href, ok) => {
    expect(isSafeHref(href)).toBe(ok);
  });
});

describe("sanitizeHtml", () => {
  it("keeps ordinary markup", () => {
    expect(sanitizeHtml("<p><strong>b</strong> <code>c</code></p>")).toBe("<p><strong>b</strong> <code>c</code></p>");
  });
});

describe("imported images", () => {
  it("point asset:// references at the assets endpoint below the base path", () => {
    const base = document.createElement("base");
    base.setAttribute("href", "/archive/");
    document.head.appendChild(base);
    try {
      const hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
      const el = dom(renderMarkdown(`![image](asset://${hash}.png)\n[image unavailable]\nlook`));
      const img = el.querySelector("img");
      expect(img?.getAttribute("src")).toBe(`/archive/api/v1/assets/${hash}.png`);
      expect(img?.getAttribute("alt")).toBe("image");
      expect(el.textContent).toContain("[image unavailable]");
    } finally {
      base.remove();
    }
  });

  it.each([
    ["a name that climbs", "asset://../config.png"],
    ["a path", "asset://a/b.png"],
    ["an empty name", "asset://"],
  ])("keep no source for %s", (_name, src) => {
    const img = dom(renderMarkdown(`![x](${src})`)).querySelector("img");
    expect(img?.getAttribute("src") ?? null).toBeNull();
  });

  it("leave ordinary image addresses alone", () => {
    expect(assetUrl("https://example.com/a.png")).toBe("https://example.com/a.png");
  });
});
