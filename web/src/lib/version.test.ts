import { describe, expect, it } from "vitest";
import { versionMismatch } from "./version";

describe("versionMismatch", () => {
  it.each([
    ["abcdef9", "abcdef9abc", false],
    ["abcdef9abc", "abcdef9", false],
    ["abcdef9", "abcdef8", true],
    ["abcdef9", "abcdef8abc", true],
    ["unknown", "abcdef8", false],
    ["abcdef9", "unknown", false],
    ["", "abc", false],
    ["abc", "abc", false],
  ])("ui %j vs server %j", (ui, server, want) => {
    expect(versionMismatch(ui, server)).toBe(want);
  });
});
