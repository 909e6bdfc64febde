// The keyboard shortcut table as plain data: which action a key press asks
// for in a given state of the UI, and the rows of the shortcuts dialog. The
// global handler (keyboard.ts) reads the state from the stores and performs
// the action; keeping the decision here lets it be tested without a page.
import type { Route } from "./routing";

export type ShortcutAction =
  | "togglePalette"
  | "openFind"
  | "findNext"
  | "findPrev"
  | "zoomIn"
  | "zoomOut"
  | "resetZoom"
  | "openSettings"
  | "closeFind"
  | "closeModal"
  | "closeSession"
  | "nextMessage"
  | "prevMessage"
  | "nextSession"
  | "prevSession"
  | "toggleSort"
  | "cycleLayout"
  | "sync"
  | "exportSession"
  | "publish"
  | "toggleStar"
  | "copyResume"
  | "confirmDelete"
  | "showShortcuts"
  | "toggleSidebar"
  | "sidebarOnSessions";

/** A key press: its key value and the modifiers held. */
export interface KeyPress {
  key: string;
  meta?: boolean;
  ctrl?: boolean;
  alt?: boolean;
  shift?: boolean;
}

/** What the decision depends on. */
export interface KeyState {
  route: Route;
  sessionOpen: boolean;
  /** The open session's agent has a resume command. */
  canResume: boolean;
  dialogOpen: boolean;
  /** False while a dialog refuses to close (the resync dialog during its sync). */
  dialogClosable: boolean;
  findOpen: boolean;
  /** Focus is in an input, text area, select or editable element. */
  typing: boolean;
  /** Focus is in the find bar's field, where the find keys still work. */
  inFindField: boolean;
  desktop: boolean;
  narrow: boolean;
}

/** The action a key press asks for, or null when the press is left to the browser. */
export function resolveShortcut(k: KeyPress, s: KeyState): ShortcutAction | null {
  // Command or Control, on every platform.
  const mod = !!(k.meta || k.ctrl);
  const key = k.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;

  if (mod && lower === "k") return "togglePalette";
  const findAllowed = s.route === "sessions" && !s.dialogOpen && (!s.typing || s.inFindField);
  if (mod && lower === "f" && s.sessionOpen && findAllowed) return "openFind";
  if (mod && lower === "g" && s.findOpen && findAllowed) return k.shift ? "findPrev" : "findNext";
  // Outside desktop mode the browser keeps its own zoom keys.
  if (mod && s.desktop && (key === "=" || key === "+")) return "zoomIn";
  if (mod && s.desktop && key === "-") return "zoomOut";
  if (mod && s.desktop && key === "0") return "resetZoom";
  if (mod && key === "," && !s.typing && !s.dialogOpen) return "openSettings";
  if (key === "Escape") {
    if (s.findOpen) return "closeFind";
    if (s.dialogOpen) return s.dialogClosable ? "closeModal" : null;
    if (s.sessionOpen && !s.typing) return "closeSession";
    return null;
  }

  if (mod || k.alt || s.dialogOpen || s.typing) return null;

  switch (key) {
    case "j":
    case "ArrowDown":
      return s.sessionOpen ? "nextMessage" : null;
    case "k":
    case "ArrowUp":
      return s.sessionOpen ? "prevMessage" : null;
    case "]":
      return "nextSession";
    case "[":
      return "prevSession";
    case "o":
      return "toggleSort";
    case "l":
      return "cycleLayout";
    case "r":
      return "sync";
    case "e":
      return s.sessionOpen ? "exportSession" : null;
    case "p":
      return s.sessionOpen ? "publish" : null;
    case "s":
      return s.sessionOpen ? "toggleStar" : null;
    case "c":
      return s.sessionOpen && s.canResume ? "copyResume" : null;
    case "/":
      return s.sessionOpen ? "openFind" : null;
    case "Delete":
    case "Backspace":
      return s.route === "sessions" && s.sessionOpen ? "confirmDelete" : null;
    case "?":
      return "showShortcuts";
    case "b":
      return s.route !== "sessions" && s.narrow ? "sidebarOnSessions" : "toggleSidebar";
  }
  return null;
}

/** One row of the shortcuts dialog, with the presses it stands for. */
export interface ShortcutRow {
  keys: string;
  action: string;
  presses: KeyPress[];
}

/** The rows of the shortcuts dialog; `mod` is the text of the platform's key ("Cmd" or "Ctrl"). */
export function shortcutRows(mod: string, desktop: boolean): ShortcutRow[] {
  const rows: ShortcutRow[] = [
    { keys: `${mod}+K`, action: "Open command palette", presses: [{ key: "k", ctrl: true }] },
    { keys: `${mod}+F / /`, action: "Find in session", presses: [{ key: "f", ctrl: true }, { key: "/" }] },
    { keys: "Esc", action: "Close palette / modal / find", presses: [{ key: "Escape" }] },
    { keys: "j / ↓", action: "Next message", presses: [{ key: "j" }, { key: "ArrowDown" }] },
    { keys: "k / ↑", action: "Previous message", presses: [{ key: "k" }, { key: "ArrowUp" }] },
    { keys: "]", action: "Next session", presses: [{ key: "]" }] },
    { keys: "[", action: "Previous session", presses: [{ key: "[" }] },
    { keys: "o", action: "Toggle sort order", presses: [{ key: "o" }] },
    { keys: "l", action: "Cycle message layout", presses: [{ key: "l" }] },
    { keys: "r", action: "Trigger sync", presses: [{ key: "r" }] },
    { keys: "s", action: "Star / unstar session", presses: [{ key: "s" }] },
    { keys: "e", action: "Export session", presses: [{ key: "e" }] },
    { keys: "p", action: "Publish to Gist", presses: [{ key: "p" }] },
    { keys: "c", action: "Copy resume command", presses: [{ key: "c" }] },
    { keys: "Del", action: "Delete session", presses: [{ key: "Delete" }] },
    { keys: "?", action: "Show this modal", presses: [{ key: "?" }] },
  ];
  if (desktop) {
    rows.push(
      { keys: `${mod}++`, action: "Zoom in", presses: [{ key: "+", ctrl: true }] },
      { keys: `${mod}+-`, action: "Zoom out", presses: [{ key: "-", ctrl: true }] },
      { keys: `${mod}+0`, action: "Reset zoom", presses: [{ key: "0", ctrl: true }] },
    );
  }
  return rows;
}
