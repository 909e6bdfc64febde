// What the cards of the pinned and trash pages show: a pinned message's
// preview and session, and a deleted session's name.
import type { PinnedMessage, Session } from "../api/types";
import { truncate } from "../format";

export const PREVIEW_CHARS = 300;

/** Whether the message is too long for its preview (the card offers "Expand"). */
export function isLongPin(content: string): boolean {
  return Array.from(content).length > PREVIEW_CHARS;
}

/**
 * The preview: hidden reasoning and tool-use markers taken out, trimmed, and
 * cut to 300 characters ("…" included).
 */
export function pinPreview(content: string): string {
  const visible = content
    .replace(/<antThinking>[\s\S]*?<\/antThinking>/g, "")
    .replace(/\[tool_use:[^\]]*\]/g, "")
    .trim();
  return truncate(visible, PREVIEW_CHARS);
}

export interface PinSession {
  project: string;
  agent: string;
  name: string;
}

/**
 * The session of a pin: from the pin's own session fields when it carries
 * them, else from the loaded session list, else only its ID.
 */
export function pinSession(pin: PinnedMessage, sessions: ReadonlyMap<string, Session>): PinSession {
  if (pin.session_project || pin.session_agent) {
    return {
      project: pin.session_project || "unknown",
      agent: pin.session_agent || "unknown",
      name:
        pin.session_display_name || pin.session_first_message || pin.session_project || pin.session_id.slice(0, 12),
    };
  }
  const s = sessions.get(pin.session_id);
  if (s) return { project: s.project, agent: s.agent, name: s.display_name || s.first_message || s.project };
  return { project: "unknown", agent: "unknown", name: pin.session_id.slice(0, 12) + "..." };
}

/** The name a trash card shows. */
export function trashName(s: Session): string {
  const text = s.display_name || s.first_message;
  return text ? truncate(text, 70) : s.project;
}
