// The session header's pure helpers: the local resume command of an agent,
// shell quoting, and the short form of a session ID.

const RESUME_PREFIX: Record<string, string> = {
  claude: "claude --resume ",
  codex: "codex resume ",
  copilot: "copilot --resume=",
  gemini: "gemini --resume ",
  opencode: "opencode --session ",
  amp: "amp --resume ",
};

/** Whether the agent has a command that resumes its sessions. */
export function canResume(agent: string): boolean {
  return Object.hasOwn(RESUME_PREFIX, agent);
}

/** A word for a POSIX shell: unchanged when plain, else in single quotes. */
export function shellQuote(word: string): string {
  if (/^[a-zA-Z0-9_][\w-]*$/.test(word)) return word;
  return "'" + word.replaceAll("'", `'"'"'`) + "'";
}

/** The session ID without its "{agent}:" prefix. */
export function agentSessionId(id: string, agent: string): string {
  const prefix = agent + ":";
  return id.startsWith(prefix) ? id.slice(prefix.length) : id;
}

/** The command that resumes a session in its agent's CLI; null when the agent has none. */
export function localResumeCommand(id: string, agent: string): string | null {
  if (!canResume(agent)) return null;
  return RESUME_PREFIX[agent] + shellQuote(agentSessionId(id, agent));
}

/** The ID without everything up to and including its first ":". */
export function strippedId(id: string): string {
  const i = id.indexOf(":");
  return i === -1 ? id : id.slice(i + 1);
}

/** The ID button's text: the first 8 characters of the stripped ID. */
export function shortId(id: string): string {
  return strippedId(id).slice(0, 8);
}

export interface ResumeDeps {
  resume: (id: string, body: { opener_id?: string; command_only?: boolean }) => Promise<{
    launched?: boolean;
    terminal?: string;
    command?: string;
  }>;
  copy: (text: string) => Promise<boolean>;
}

async function copyLocal(id: string, agent: string, deps: ResumeDeps): Promise<string> {
  const cmd = localResumeCommand(id, agent);
  if (cmd === null) return "Not supported";
  return (await deps.copy(cmd)) ? "Command copied!" : "Failed";
}

/**
 * Resumes a session through the server (a terminal opener, or the default
 * terminal without one). Answers the message the resume button shows: the
 * terminal it launched in, else the copied command (the server's, or the
 * local one when the server gave none or failed).
 */
export async function resumeSession(
  session: { id: string; agent: string },
  openerId: string | null,
  fallbackName: string,
  deps: ResumeDeps,
): Promise<string> {
  let answer: { launched?: boolean; terminal?: string; command?: string } | null = null;
  try {
    answer = await deps.resume(session.id, openerId ? { opener_id: openerId } : {});
  } catch {
    answer = null;
  }
  if (answer?.launched) return `Resumed in ${answer.terminal || fallbackName}`;
  if (answer?.command) return (await deps.copy(answer.command)) ? "Command copied!" : "Failed";
  return copyLocal(session.id, session.agent, deps);
}

/** Copies the resume command: the server's when it gives one, else the local one. */
export async function copyResumeCommand(session: { id: string; agent: string }, deps: ResumeDeps): Promise<string> {
  let command = "";
  try {
    command = (await deps.resume(session.id, { command_only: true })).command ?? "";
  } catch {
    command = "";
  }
  if (command) return (await deps.copy(command)) ? "Command copied!" : "Failed";
  return copyLocal(session.id, session.agent, deps);
}
