// What the browser tests that look at the screen share: the phone viewport,
// where screenshots go, the session they open, and which controls lie beyond
// the edges of the viewport.
import { mkdirSync } from "node:fs";
import { apiGet } from "./lib.mjs";
import { VIEWER } from "./transcripts.mjs";

export const PHONE = { width: 390, height: 844 };

/** The folder for screenshots (QUORLANT_E2E_SHOTS), created when missing. */
export function shotsDir() {
  const dir = process.env.QUORLANT_E2E_SHOTS || "/tmp/quorlant-shots";
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * The viewer's demo session, a Claude Code session that can resume (so its
 * header shows the resume group); an archive without it gives its newest.
 */
export async function demoSessionId(root) {
  return apiGet(root, "/sessions/" + VIEWER.demo).then(
    () => VIEWER.demo,
    async () => (await apiGet(root, "/sessions?limit=1")).sessions[0].id,
  );
}

/**
 * Descriptions of the visible controls under `scope` (a CSS selector) that
 * reach beyond the viewport, and of page panes that scroll sideways. Controls
 * inside a smaller container that scrolls sideways (a wide table, a code
 * block) are where the user can scroll to them and are not counted; a whole
 * pane that scrolls sideways is itself reported.
 */
export async function offscreenControls(page, scope = "body") {
  return page.evaluate((scope) => {
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    const out = [];
    const PANES = "html, body, #app, .app, main, section.content";
    const sideways = (el) => {
      const ox = getComputedStyle(el).overflowX;
      return (ox === "auto" || ox === "scroll") && el.scrollWidth > el.clientWidth + 1;
    };
    const scrollsSideways = (el) => {
      for (let p = el.parentElement; p; p = p.parentElement) {
        if (!p.matches(PANES) && sideways(p)) return true;
      }
      return false;
    };
    // Below the fold of a pane that scrolls down is not off-screen.
    const scrollsDown = (el) => {
      for (let p = el.parentElement; p; p = p.parentElement) {
        const oy = getComputedStyle(p).overflowY;
        if ((oy === "auto" || oy === "scroll") && p.scrollHeight > p.clientHeight + 1) return true;
      }
      return false;
    };
    for (const pane of document.querySelectorAll(PANES)) {
      if (sideways(pane) || (pane === document.documentElement && pane.scrollWidth > vw + 1)) {
        out.push(`pane ${pane.tagName.toLowerCase()}.${pane.className} scrolls sideways (${pane.scrollWidth} > ${pane.clientWidth})`);
      }
    }
    for (const root of document.querySelectorAll(scope)) {
      for (const el of root.querySelectorAll("button, a[href], input, select, textarea, [role='menuitem'], [role='menu']")) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === "hidden") continue;
        if (scrollsSideways(el)) continue;
        const outside = r.left < -1 || r.right > vw + 1 || ((r.top < -1 || r.bottom > vh + 1) && !scrollsDown(el));
        if (outside) {
          const name = el.getAttribute("title") || el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30);
          out.push(`${el.tagName.toLowerCase()} "${name}" at ${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)}`);
        }
      }
    }
    return out;
  }, scope);
}

/** The viewport-relative box of the first element matching `selector`, or null when it is not shown. */
export async function boxOf(page, selector) {
  return page.evaluate((selector) => {
    const el = document.querySelector(selector);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width === 0 && r.height === 0 ? null : { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  }, selector);
}
