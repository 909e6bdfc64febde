import { describe, expect, it } from "vitest";
import { themeRequest } from "./message";

const OWN = "http://127.0.0.1:3815";

describe("themeRequest", () => {
  it.each([
    ["a theme and variant from the page's own origin", OWN, { type: "theme:set", themeId: "nord", variantIndex: 1 }, { themeId: "nord", variantIndex: 1 }],
    ["a theme without a variant", OWN, { type: "theme:set", themeId: "gruvbox" }, { themeId: "gruvbox" }],
    ["a variant that is not a number is left out", OWN, { type: "theme:set", themeId: "gruvbox", variantIndex: "1" }, { themeId: "gruvbox" }],
    ["the older light switch", OWN, { type: "theme:set", theme: "light" }, { themeId: "tokyo-night", variantIndex: 2 }],
    ["the older dark switch", OWN, { type: "theme:set", theme: "dark" }, { themeId: "tokyo-night", variantIndex: 0 }],
    ["another origin", "https://evil.example", { type: "theme:set", themeId: "nord" }, null],
    ["the same host on another port", "http://127.0.0.1:3816", { type: "theme:set", theme: "dark" }, null],
    ["an opaque origin (sandboxed frame)", "null", { type: "theme:set", theme: "dark" }, null],
    ["another message type", OWN, { type: "resize", themeId: "nord" }, null],
    ["a theme:set without a theme", OWN, { type: "theme:set", theme: "blue" }, null],
    ["a text message", OWN, "theme:set", null],
    ["no data", OWN, null, null],
  ])("%s", (_name, origin, data, want) => {
    expect(themeRequest({ origin, data }, OWN)).toEqual(want);
  });
});
