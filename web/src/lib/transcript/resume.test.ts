import { describe, expect, it } from "vitest";
import { copyResumeCommand, localResumeCommand, resumeSession, shellQuote, shortId, type ResumeDeps } from "./resume";

describe("localResumeCommand", () => {
  it.each([
    ["abc-1", "claude", "claude --resume abc-1"],
    ["codex:abc-1", "codex", "codex resume abc-1"],
    ["copilot:x_y", "copilot", "copilot --resume=x_y"],
    ["gemini:g1", "gemini", "gemini --resume g1"],
    ["opencode:ses_1", "opencode", "opencode --session ses_1"],
    ["amp:T-1", "amp", "amp --resume T-1"],
    ["claude:odd id", "claude", "claude --resume 'odd id'"],
    ["it's", "claude", `claude --resume 'it'"'"'s'`],
    ["cursor:c1", "cursor", null],
  ])("%s (%s)", (id, agent, want) => {
    expect(localResumeCommand(id, agent)).toBe(want);
  });
});

describe("shellQuote", () => {
  it.each([
    ["plain_id-1", "plain_id-1"],
    ["-starts-with-dash", "'-starts-with-dash'"],
    ["has space", "'has space'"],
    ["it's", `'it'"'"'s'`],
    ["$(rm -rf /)", "'$(rm -rf /)'"],
    ["", "''"],
  ])("%s", (word, want) => {
    expect(shellQuote(word)).toBe(want);
  });
});

describe("shortId", () => {
  it.each([
    ["gemini:0123456789abcdef", "01234567"],
    ["abcdef0123456789", "abcdef01"],
    ["codex:x", "x"],
  ])("%s", (id, want) => {
    expect(shortId(id)).toBe(want);
  });
});

function deps(answer: Awaited<ReturnType<ResumeDeps["resume"]>> | Error, copyOk = true) {
  const copied: string[] = [];
  const calls: unknown[] = [];
  const d: ResumeDeps = {
    resume: async (_id, body) => {
      calls.push(body);
      if (answer instanceof Error) throw answer;
      return answer;
    },
    copy: async (t) => {
      copied.push(t);
      return copyOk;
    },
  };
  return { d, copied, calls };
}

describe("resumeSession", () => {
  const codex = { id: "codex:abc-1", agent: "codex" };

  it("reports the terminal it launched in", async () => {
    const { d, copied, calls } = deps({ launched: true, terminal: "iTerm2" });
    expect(await resumeSession(codex, "iterm", "iTerm", d)).toBe("Resumed in iTerm2");
    expect(calls).toEqual([{ opener_id: "iterm" }]);
    expect(copied).toEqual([]);
  });

  it("falls back to the opener's name, then copies the server's command", async () => {
    expect(await resumeSession(codex, null, "terminal", deps({ launched: true }).d)).toBe("Resumed in terminal");
    const { d, copied } = deps({ launched: false, command: "codex resume abc-1 --server" });
    expect(await resumeSession(codex, null, "terminal", d)).toBe("Command copied!");
    expect(copied).toEqual(["codex resume abc-1 --server"]);
  });

  it("copies the local command when the server launched nothing and gave none", async () => {
    for (const answer of [{ launched: false }, new Error("501")]) {
      const { d, copied } = deps(answer);
      expect(await resumeSession(codex, null, "terminal", d)).toBe("Command copied!");
      expect(copied).toEqual(["codex resume abc-1"]);
    }
    expect(await resumeSession({ id: "cursor:1", agent: "cursor" }, null, "terminal", deps({}).d)).toBe("Not supported");
    expect(await resumeSession(codex, null, "terminal", deps({}, false).d)).toBe("Failed");
  });

  it("copy command asks for the command only", async () => {
    const { d, calls, copied } = deps(new Error("not implemented"));
    expect(await copyResumeCommand(codex, d)).toBe("Command copied!");
    expect(calls).toEqual([{ command_only: true }]);
    expect(copied).toEqual(["codex resume abc-1"]);
  });
});
