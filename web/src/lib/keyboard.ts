// The global keyboard handler: one listener on the document.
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

/** The find bar's field, where the find keys still work. */
function isFindField(el: Element | null): boolean {
  return !!el && el.tagName === "INPUT" && el.getAttribute("aria-label") === "Search query";
}

function isTyping(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable;
}

export function handleKeydown(e: KeyboardEvent): void {
  const mod = e.metaKey || e.ctrlKey;
  const typing = isTyping(document.activeElement);
  const key = e.key;
  const handled = () => e.preventDefault();

  if (mod && key.toLowerCase() === "k") {
    handled();
    prefs.activeModal = prefs.activeModal === "commandPalette" ? null : "commandPalette";
    return;
  }
  const findAllowed = !prefs.activeModal && (!typing || isFindField(document.activeElement));
  if (mod && key.toLowerCase() === "f" && router.route === "sessions" && sessionsStore.activeSessionId && findAllowed) {
    handled();
    findStore.open();
    return;
  }
  if (mod && key.toLowerCase() === "g" && router.route === "sessions" && findStore.isOpen && findAllowed) {
    handled();
    if (e.shiftKey) findStore.prev();
    else findStore.next();
    return;
  }
  if (mod && prefs.isDesktop && (key === "=" || key === "+")) {
    handled();
    prefs.zoomIn();
    return;
  }
  if (mod && prefs.isDesktop && key === "-") {
    handled();
    prefs.zoomOut();
    return;
  }
  if (mod && prefs.isDesktop && key === "0") {
    handled();
    prefs.resetZoom();
    return;
  }
  if (mod && key === "," && !typing && !prefs.activeModal) {
    handled();
    router.navigate("settings");
    return;
  }
  if (key === "Escape") {
    if (findStore.isOpen) {
      handled();
      findStore.close();
      return;
    }
    if (prefs.activeModal) {
      // the resync dialog cannot be closed while it runs
      if (prefs.activeModal === "resync" && syncStore.syncing) return;
      handled();
      if (prefs.activeModal === "accountLogin") account.cancelLogin();
      prefs.closeAll();
      return;
    }
    if (sessionsStore.activeSessionId && !typing) {
      handled();
      sessionsStore.deselectSession();
    }
    return;
  }

  if (e.metaKey || e.ctrlKey || e.altKey || prefs.activeModal || typing) return;

  const open = sessionsStore.activeSessionId;
  switch (key) {
    case "j":
    case "ArrowDown":
      if (open && transcriptNav()) {
        handled();
        transcriptNav()!.move(1);
      }
      break;
    case "k":
    case "ArrowUp":
      if (open && transcriptNav()) {
        handled();
        transcriptNav()!.move(-1);
      }
      break;
    case "o":
      handled();
      prefs.toggleSort();
      break;
    case "l":
      handled();
      prefs.cycleLayout();
      break;
    case "/":
      if (open) {
        handled();
        findStore.open();
      }
      break;
    case "c": {
      const s = sessionsStore.activeSession;
      if (s && canResume(s.agent)) {
        handled();
        void copyResumeCommand(s, { resume: api.resumeSession, copy: copyText });
      }
      break;
    }
    case "]":
      handled();
      sessionsStore.navigateSession(1, stars.filterOnly ? stars.ids : null);
      break;
    case "[":
      handled();
      sessionsStore.navigateSession(-1, stars.filterOnly ? stars.ids : null);
      break;
    case "r":
      handled();
      syncStore.triggerSync();
      break;
    case "e":
      if (open) {
        handled();
        exportOpenSession(open);
      }
      break;
    case "p":
      if (open) {
        handled();
        prefs.activeModal = "publish";
      }
      break;
    case "s":
      if (open) {
        handled();
        stars.toggle(open);
      }
      break;
    case "Delete":
    case "Backspace":
      if (router.route === "sessions" && open) {
        handled();
        prefs.activeModal = "confirmDelete";
      }
      break;
    case "?":
      handled();
      prefs.activeModal = "shortcuts";
      break;
    case "b":
      handled();
      if (router.route !== "sessions" && prefs.isMobileViewport) {
        router.navigate("sessions");
        prefs.sidebarOpen = true;
      } else {
        prefs.toggleSidebar();
      }
      break;
  }
}
