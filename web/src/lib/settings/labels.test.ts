import { describe, expect, it } from "vitest";
import { agentLabel, longUtcDate } from "./labels";

describe("agentLabel", () => {
  it.each([
    ["claude", "Claude Code"],
    ["vscode-copilot", "VSCode Copilot"],
    ["iflow", "iFlow"],
    ["zencoder", "zencoder"],
    // keys that every object has are agent keys like any other
    ["constructor", "constructor"],
    ["toString", "toString"],
  ])("%s", (key, want) => {
    expect(agentLabel(key)).toBe(want);
  });
});

describe("longUtcDate", () => {
  it.each([
    // late in the UTC day: a browser east of UTC would already be on the 16th
    ["2025-01-15T23:30:00Z", "15 January 2025"],
    ["2025-01-16T00:30:00+02:00", "15 January 2025"],
    ["unknown", "unknown"],
    ["2025-13-45", "2025-13-45"],
  ])("%s", (raw, want) => {
    expect(longUtcDate(raw)).toBe(want);
  });
});
