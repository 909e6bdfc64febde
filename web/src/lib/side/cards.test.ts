import { describe, expect, it } from "vitest";
import type { PinnedMessage, Session } from "../api/types";
import { isLongPin, pinPreview, pinSession, trashName } from "./cards";

const x = (n: number) => "x".repeat(n);

describe("pinPreview", () => {
  it.each([
    ["hidden reasoning goes", "<antThinking>plan it</antThinking>Answer", "Answer"],
    [
      "each passage up to its nearest closing tag",
      "<antThinking>a</antThinking>keep<antThinking>b</antThinking> this",
      "keep this",
    ],
    ["reasoning over several lines", "<antThinking>one\ntwo</antThinking>\n\nDone", "Done"],
    ["an unclosed tag is left alone", "<antThinking>still typing", "<antThinking>still typing"],
    ["tool-use markers go", "Reading [tool_use: Read /a/b.ts] now [tool_use:Bash]", "Reading  now"],
    ["300 characters stay whole", x(300), x(300)],
    ["301 characters are cut to 300 with the ellipsis", x(301), x(299) + "…"],
    ["the cut counts characters, not UTF-16 units", "😀".repeat(301), "😀".repeat(299) + "…"],
    ["the cut comes after the markers went", "[tool_use: Edit]" + x(300), x(300)],
  ])("%s", (_name, content, want) => {
    expect(pinPreview(content)).toBe(want);
  });

  it("offers Expand only past 300 characters of the message", () => {
    expect([isLongPin(x(300)), isLongPin(x(301)), isLongPin("😀".repeat(300))]).toEqual([false, true, false]);
  });
});

describe("pinSession", () => {
  const pin = (extra: Partial<PinnedMessage> = {}): PinnedMessage => ({
    id: 1,
    session_id: "abcdef0123456789",
    message_id: 10,
    ordinal: 3,
    created_at: "2026-01-01T00:00:00Z",
    ...extra,
  });
  const listed: Session = {
    id: "abcdef0123456789",
    project: "listed-project",
    machine: "m",
    agent: "codex",
    first_message: "listed first",
    message_count: 4,
    user_message_count: 2,
  };
  const list = new Map([[listed.id, listed]]);

  it.each([
    [
      "the pin's own fields win over the list",
      pin({ session_project: "p", session_agent: "claude", session_display_name: "Named", session_first_message: "first" }),
      list,
      { project: "p", agent: "claude", name: "Named" },
    ],
    ["first message without a name", pin({ session_project: "p", session_first_message: "first" }), list, { project: "p", agent: "unknown", name: "first" }],
    ["project as the name", pin({ session_project: "p" }), list, { project: "p", agent: "unknown", name: "p" }],
    ["only an agent: the ID as the name", pin({ session_agent: "gemini" }), list, { project: "unknown", agent: "gemini", name: "abcdef012345" }],
    ["no session fields: the loaded list", pin(), list, { project: "listed-project", agent: "codex", name: "listed first" }],
    ["neither: unknown and a shortened ID", pin(), new Map(), { project: "unknown", agent: "unknown", name: "abcdef012345..." }],
  ])("%s", (_name, p, sessions, want) => {
    expect(pinSession(p, sessions)).toEqual(want);
  });
});

describe("trashName", () => {
  const s = (extra: Partial<Session>): Session => ({
    id: "s",
    project: "proj",
    machine: "m",
    agent: "claude",
    message_count: 1,
    user_message_count: 1,
    ...extra,
  });
  it.each([
    ["display name", s({ display_name: "Renamed", first_message: "first" }), "Renamed"],
    ["first message", s({ first_message: "first" }), "first"],
    ["a long name is cut to 70", s({ first_message: x(71) }), x(69) + "…"],
    ["the project, never cut", s({ project: "p".repeat(80) }), "p".repeat(80)],
  ])("%s", (_name, session, want) => {
    expect(trashName(session)).toBe(want);
  });
});
