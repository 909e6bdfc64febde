import { describe, expect, it } from "vitest";
import { clampSidebarWidth, sidebarLimit } from "./layout";

describe("sidebar sizing", () => {
  it.each([
    [900, 407],
    [1400, 520],
    [600, 220],
    [1013, 520],
    [1012, 519],
  ])("a %d-pixel layout allows %d", (w, want) => {
    expect(sidebarLimit(w)).toBe(want);
  });

  it.each([
    [100, 220],
    [260, 260],
    [999, 520],
    [NaN, 260],
  ])("stored width %d reads as %d", (w, want) => {
    expect(clampSidebarWidth(w)).toBe(want);
  });
});
