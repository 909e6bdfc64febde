// The global keyboard handler: one listener on the document. Which action a
// key asks for is decided by the shortcut table (shortcuts.ts); this performs it.
import { router } from "./router.svelte";
import { prefs } from "./stores/prefs.svelte";
import { sessionsStore } from "./stores/sessions.svelte";
import { stars } from "./stores/stars.svelte";
import { syncStore } from "./stores/sync.svelte";
import { account } from "./stores/account.svelte";
import { findStore } from "./stores/find.svelte";
import { api } from "./api/endpoints";
import { copyText } from "./clipboard";
import { transcriptNav } from "./transcript/controller";
import { canResume, copyResumeCommand } from "./transcript/resume";
import { exportOpenSession } from "./transcript/exportSession";
import { resolveShortcut, type KeyState, type ShortcutAction } from "./shortcuts";

/** The find bar's field, where the find keys still work. */
function isFindField(el: Element | null): boolean {
  return !!el && el.tagName === "INPUT" && el.getAttribute("aria-label") === "Search query";
}

function isTyping(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable;
}

/** The state the shortcut table decides on, read from the stores. */
function currentState(): KeyState {
  const el = document.activeElement;
  const session = sessionsStore.activeSession;
  return {
    route: router.route,
    sessionOpen: !!sessionsStore.activeSessionId,
    canResume: !!session && canResume(session.agent),
    dialogOpen: !!prefs.activeModal,
    // the resync dialog cannot be closed while it runs
    dialogClosable: !(prefs.activeModal === "resync" && syncStore.syncing),
    findOpen: findStore.isOpen,
    typing: isTyping(el),
    inFindField: isFindField(el),
    desktop: prefs.isDesktop,
    narrow: prefs.isMobileViewport,
  };
}

/** Moves the transcript's selection; false when no transcript is shown. */
function moveMessage(delta: 1 | -1): boolean {
  const nav = transcriptNav();
  nav?.move(delta);
  return !!nav;
}

const starredOnly = () => (stars.filterOnly ? stars.ids : null);

/** What each action does; an action answering false had nothing to act on. */
const ACTIONS: Record<ShortcutAction, () => boolean | void> = {
  togglePalette: () => {
    prefs.activeModal = prefs.activeModal === "commandPalette" ? null : "commandPalette";
  },
  openFind: () => findStore.open(),
  findNext: () => findStore.next(),
  findPrev: () => findStore.prev(),
  zoomIn: () => prefs.zoomIn(),
  zoomOut: () => prefs.zoomOut(),
  resetZoom: () => prefs.resetZoom(),
  openSettings: () => void router.navigate("settings"),
  closeFind: () => findStore.close(),
  closeModal: () => {
    if (prefs.activeModal === "accountLogin") account.cancelLogin();
    prefs.closeAll();
  },
  closeSession: () => sessionsStore.deselectSession(),
  nextMessage: () => moveMessage(1),
  prevMessage: () => moveMessage(-1),
  nextSession: () => sessionsStore.navigateSession(1, starredOnly()),
  prevSession: () => sessionsStore.navigateSession(-1, starredOnly()),
  toggleSort: () => prefs.toggleSort(),
  cycleLayout: () => prefs.cycleLayout(),
  sync: () => void syncStore.triggerSync(),
  exportSession: () => {
    const open = sessionsStore.activeSessionId;
    if (open) exportOpenSession(open);
  },
  publish: () => {
    prefs.activeModal = "publish";
  },
  toggleStar: () => {
    const open = sessionsStore.activeSessionId;
    if (open) stars.toggle(open);
  },
  copyResume: () => {
    const s = sessionsStore.activeSession;
    if (s) void copyResumeCommand(s, { resume: api.resumeSession, copy: copyText });
  },
  confirmDelete: () => {
    prefs.activeModal = "confirmDelete";
  },
  showShortcuts: () => {
    prefs.activeModal = "shortcuts";
  },
  sidebarOnSessions: () => {
    router.navigate("sessions");
    prefs.sidebarOpen = true;
  },
  toggleSidebar: () => prefs.toggleSidebar(),
};

export function handleKeydown(e: KeyboardEvent): void {
  const action = resolveShortcut(
    { key: e.key, meta: e.metaKey, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey },
    currentState(),
  );
  // A key that triggers an action loses its browser default (find, zoom, scrolling).
  if (action !== null && ACTIONS[action]() !== false) e.preventDefault();
}
