import { describe, expect, it } from "vitest";
import { agentColor, agentLabel, formatCount, relativeTime, truncate } from "./format";

const NOW = Date.parse("2025-03-20T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;

describe("relativeTime", () => {
  it.each([
    ["no time", null, "—"],
    ["empty text", "", "—"],
    ["unparseable", "yesterday-ish", "—"],
    ["59 seconds", ago(59 * S), "just now"],
    ["a future instant", ago(-5 * M), "just now"],
    ["60 seconds", ago(60 * S), "1m ago"],
    ["59 minutes 59 s", ago(59 * M + 59 * S), "59m ago"],
    ["61 minutes", ago(61 * M), "1h ago"],
    ["23.9 hours", ago(23 * H + 54 * M), "23h ago"],
    ["one day", ago(D), "1d ago"],
    ["6 days 23 h", ago(6 * D + 23 * H), "6d ago"],
  ])("%s", (_name, value, want) => {
    expect(relativeTime(value, NOW, "en-US")).toBe(want);
  });

  it("shows the short date from 7 days on", () => {
    expect(relativeTime(ago(8 * D), NOW, "en-US")).toBe("Mar 12");
    expect(relativeTime("2024-12-25T10:00:00Z", NOW, "en-US")).toBe("Dec 25");
  });
});

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1k"],
    [1234, "1.2k"],
    [1999, "1.9k"],
    [12000, "12k"],
    [999999, "999.9k"],
    [1_000_000, "1M"],
    [2_500_000, "2.5M"],
    [2_599_999, "2.5M"],
    [1_234_567_890, "1234.5M"],
  ])("%d → %s", (n, want) => {
    expect(formatCount(n)).toBe(want);
  });
});

describe("truncate", () => {
  it.each([
    ["short", 10, "short"],
    ["exactly10!", 10, "exactly10!"],
    ["eleven char", 10, "eleven ch…"],
    // code points, so an emoji is never cut in half
    ["ab😀😀😀", 4, "ab😀…"],
  ])("%s / %d", (text, n, want) => {
    expect(truncate(text, n)).toBe(want);
  });
});

describe("agent display", () => {
  it.each([
    ["claude", "var(--accent-blue)", "Claude"],
    ["vscode-copilot", "var(--accent-teal)", "VS Code Copilot"],
    ["openclaw", "var(--accent-orange)", "OpenClaw"],
    ["iflow", "var(--accent-sky)", "iFlow"],
    ["newagent", "var(--accent-blue)", "Newagent"],
    ["toString", "var(--accent-blue)", "ToString"],
  ])("%s", (key, color, label) => {
    expect(agentColor(key)).toBe(color);
    expect(agentLabel(key)).toBe(label);
  });
});
