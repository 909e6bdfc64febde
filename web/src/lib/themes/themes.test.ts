import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { THEMES, VARIABLE_NAMES, darkVariantTable } from "./index";
import { loadThemePref } from "./pref";

describe("themes", () => {
  it("the pre-paint script knows the same dark variants", () => {
    const src = readFileSync(new URL("../../../public/fouc.js", import.meta.url), "utf8");
    const literal = src.match(/var darkVariants = (\{[\s\S]*?\});/)![1];
    expect(JSON.parse(literal)).toEqual(darkVariantTable());
  });

  it("every variant sets all colour properties", () => {
    for (const t of THEMES) for (const v of t.variants) expect(Object.keys(v.variables).sort()).toEqual(Object.keys(VARIABLE_NAMES).sort());
  });

  it.each([
    ["system, dark preference", null, null, true, { themeId: "tokyo-night", variantIndex: 0, colorMode: "system" }],
    ["system, light preference", null, null, false, { themeId: "tokyo-night", variantIndex: 2, colorMode: "system" }],
    ["older dark key", null, "dark", false, { themeId: "tokyo-night", variantIndex: 0, colorMode: "dark" }],
    ["variant limited to the last", '{"themeId":"monokai","variantIndex":5,"colorMode":"dark"}', null, false, { themeId: "monokai", variantIndex: 0, colorMode: "dark" }],
    ["unknown theme falls back to the older key", '{"themeId":"nope","variantIndex":1}', "light", true, { themeId: "tokyo-night", variantIndex: 2, colorMode: "light" }],
    ["system mode re-chooses the variant", '{"themeId":"nord","variantIndex":0,"colorMode":"system"}', null, false, { themeId: "nord", variantIndex: 1, colorMode: "system" }],
    ["broken JSON", "{", null, true, { themeId: "tokyo-night", variantIndex: 0, colorMode: "system" }],
  ])("%s", (_name, stored, legacy, dark, want) => {
    expect(loadThemePref(stored, legacy, dark)).toEqual(want);
  });
});
