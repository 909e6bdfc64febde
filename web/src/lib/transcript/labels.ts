// Names and colours of the block kinds, and the session actions that wait
// for their server endpoints.
import type { BlockKind } from "../stores/prefs.svelte";

export const BLOCK_LABELS: Record<BlockKind, string> = {
  user: "User messages",
  assistant: "Assistant text",
  thinking: "Thinking blocks",
  tool: "Tool calls",
  code: "Code blocks",
};

export const BLOCK_COLORS: Record<BlockKind, string> = {
  user: "var(--accent-blue)",
  assistant: "var(--accent-purple)",
  thinking: "var(--accent-purple)",
  tool: "var(--accent-amber)",
  code: "var(--text-muted)",
};
