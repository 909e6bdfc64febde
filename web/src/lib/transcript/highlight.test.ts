// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { applyHighlights, clearHighlights } from "./highlight";

function root(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("applyHighlights", () => {
  it("marks every case-insensitive occurrence inside the scope only", () => {
    const el = root('<div class="hl"><p>Foo and <b>FOO</b> and foo</p></div><span>foo outside</span>');
    expect(applyHighlights(el, "foo", false, ".hl")).toBe(3);
    expect([...el.querySelectorAll("mark.search-highlight")].map((m) => m.textContent)).toEqual(["Foo", "FOO", "foo"]);
    expect(el.querySelector("span")!.innerHTML).toBe("foo outside");
  });

  it("adds the current class when asked", () => {
    const el = root('<p class="hl">abc</p>');
    applyHighlights(el, "b", true, ".hl");
    expect(el.querySelector("mark")!.className).toBe("search-highlight search-highlight--current");
  });

  it("treats the query as text, never as markup or a pattern", () => {
    const el = root('<p class="hl">a &lt;b&gt;x&lt;/b&gt; (.*) c</p>');
    expect(applyHighlights(el, "<b>x</b>", false, ".hl")).toBe(1);
    expect(el.querySelector("b")).toBeNull();
    expect(el.querySelector("mark")!.textContent).toBe("<b>x</b>");
    expect(applyHighlights(el, "(.*)", false, ".hl")).toBe(1);
    expect(el.querySelector("mark")!.textContent).toBe("(.*)");
  });

  it("keeps the original text nodes and restores the text exactly", () => {
    const el = root('<p class="hl">one two one</p>');
    const p = el.querySelector("p")!;
    const original = p.firstChild;
    applyHighlights(el, "one", false, ".hl");
    expect(el.querySelectorAll("mark")).toHaveLength(2);
    clearHighlights(el);
    expect(p.childNodes).toHaveLength(1);
    expect(p.firstChild).toBe(original);
    expect(p.textContent).toBe("one two one");
  });

  it("replaces earlier marks when the query changes and clears on a blank query", () => {
    const el = root('<p class="hl">alpha beta</p>');
    applyHighlights(el, "alpha", false, ".hl");
    applyHighlights(el, "beta", false, ".hl");
    expect([...el.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["beta"]);
    expect(applyHighlights(el, "   ", false, ".hl")).toBe(0);
    expect(el.querySelector("mark")).toBeNull();
    expect(el.innerHTML).toBe('<p class="hl">alpha beta</p>');
  });
});
