import { describe, expect, it } from "vitest";
import { snippetHtml } from "./snippet";

describe("snippetHtml", () => {
  it.each([
    ["plain text", "just words", "just words"],
    ["server marks stay markup", "a <mark>hit</mark> b", "a <mark>hit</mark> b"],
    ["marks in any case", "<MARK>Hit</Mark>", "<mark>Hit</mark>"],
    ["other tags become text", "<script>alert(1)</script> <mark>x</mark>", "&lt;script&gt;alert(1)&lt;/script&gt; <mark>x</mark>"],
    ["attributes on mark are not markup", '<mark onclick="x()">y</mark>', "&lt;mark onclick=&quot;x()&quot;&gt;y"],
    ["entities stay literal", "a &amp; b &lt;c&gt;", "a &amp;amp; b &amp;lt;c&amp;gt;"],
    ["img with handler", "<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    ["unclosed mark is closed", "<mark>open", "<mark>open</mark>"],
    ["stray close ignored", "a</mark>b", "ab"],
    ["nested open kept single", "<mark><mark>x</mark>", "<mark>x</mark>"],
    ["quotes escaped", `it's "quoted"`, "it&#39;s &quot;quoted&quot;"],
  ])("%s", (_name, input, want) => {
    expect(snippetHtml(input)).toBe(want);
  });
});
