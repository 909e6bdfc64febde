import { describe, expect, it } from "vitest";
import { resolveShortcut, shortcutRows, type KeyPress, type KeyState } from "./shortcuts";

// A session open on the sessions route of a browser tab, nothing focused.
const base: KeyState = {
  route: "sessions",
  sessionOpen: true,
  canResume: true,
  dialogOpen: false,
  dialogClosable: true,
  findOpen: false,
  typing: false,
  inFindField: false,
  desktop: false,
  narrow: false,
};

const ctrl = (key: string, more: Partial<KeyPress> = {}): KeyPress => ({ key, ctrl: true, ...more });
const cmd = (key: string): KeyPress => ({ key, meta: true });
const plain = (key: string, more: Partial<KeyPress> = {}): KeyPress => ({ key, ...more });

describe("resolveShortcut", () => {
  it.each<[string, KeyPress, Partial<KeyState>, string | null]>([
    // The palette key works everywhere, with either modifier.
    ["Ctrl+K while typing in a dialog", ctrl("k"), { typing: true, dialogOpen: true }, "togglePalette"],
    ["Cmd+K with nothing open", cmd("k"), { sessionOpen: false }, "togglePalette"],
    ["Ctrl+Shift+K", ctrl("K", { shift: true }), {}, "togglePalette"],
    // Find: only on the sessions route with a session, never over a dialog.
    ["Ctrl+F with a session", ctrl("f"), {}, "openFind"],
    ["Ctrl+F typing in the find field", ctrl("f"), { typing: true, inFindField: true }, "openFind"],
    ["Ctrl+F typing elsewhere keeps the browser's find", ctrl("f"), { typing: true }, null],
    ["Ctrl+F over a dialog", ctrl("f"), { dialogOpen: true }, null],
    ["Ctrl+F without a session", ctrl("f"), { sessionOpen: false }, null],
    ["Ctrl+F on another route", ctrl("f"), { route: "insights" }, null],
    ["Ctrl+G with the find bar open", ctrl("g"), { findOpen: true }, "findNext"],
    ["Ctrl+Shift+G goes back", ctrl("G", { shift: true }), { findOpen: true, typing: true, inFindField: true }, "findPrev"],
    ["Ctrl+G with the find bar closed", ctrl("g"), {}, null],
    // Zoom keys belong to the browser outside desktop mode.
    ["Ctrl+= in a browser tab", ctrl("="), {}, null],
    ["Ctrl+= in desktop mode", ctrl("="), { desktop: true }, "zoomIn"],
    ["Cmd++ in desktop mode", { key: "+", meta: true, shift: true }, { desktop: true }, "zoomIn"],
    ["Ctrl+- in desktop mode", ctrl("-"), { desktop: true }, "zoomOut"],
    ["Ctrl+0 in desktop mode, even typing", ctrl("0"), { desktop: true, typing: true }, "resetZoom"],
    ["Ctrl+0 in a browser tab", ctrl("0"), {}, null],
    ["Ctrl+, opens settings", ctrl(","), {}, "openSettings"],
    ["Ctrl+, while typing", ctrl(","), { typing: true }, null],
    ["Ctrl+, over a dialog", ctrl(","), { dialogOpen: true }, null],
    // Escape closes the innermost thing only.
    ["Escape closes the find bar before the dialog", plain("Escape"), { findOpen: true, dialogOpen: true }, "closeFind"],
    ["Escape closes the dialog before the session", plain("Escape"), { dialogOpen: true }, "closeModal"],
    ["Escape leaves a running resync dialog open", plain("Escape"), { dialogOpen: true, dialogClosable: false }, null],
    ["Escape closes the session", plain("Escape"), {}, "closeSession"],
    ["Escape while typing keeps the session", plain("Escape"), { typing: true }, null],
    ["Escape with nothing open", plain("Escape"), { sessionOpen: false }, null],
    // Single keys are off while typing, over a dialog or with a modifier.
    ["j moves to the next message", plain("j"), {}, "nextMessage"],
    ["ArrowUp moves back", plain("ArrowUp"), {}, "prevMessage"],
    ["j while typing in the palette", plain("j"), { typing: true, dialogOpen: true }, null],
    ["j over a dialog", plain("j"), { dialogOpen: true }, null],
    ["Alt+j", plain("j", { alt: true }), {}, null],
    ["Ctrl+j", ctrl("j"), {}, null],
    ["j without a session", plain("j"), { sessionOpen: false }, null],
    ["] without a session still walks the list", plain("]"), { sessionOpen: false }, "nextSession"],
    ["[", plain("["), {}, "prevSession"],
    ["o", plain("o"), {}, "toggleSort"],
    ["l", plain("l"), {}, "cycleLayout"],
    ["r", plain("r"), { sessionOpen: false }, "sync"],
    ["e exports the open session", plain("e"), {}, "exportSession"],
    ["e without a session", plain("e"), { sessionOpen: false }, null],
    ["p", plain("p"), {}, "publish"],
    ["s", plain("s"), {}, "toggleStar"],
    ["c when the agent can resume", plain("c"), {}, "copyResume"],
    ["c when it cannot", plain("c"), { canResume: false }, null],
    ["/ opens find", plain("/"), {}, "openFind"],
    ["/ without a session", plain("/"), { sessionOpen: false }, null],
    ["Delete asks first", plain("Delete"), {}, "confirmDelete"],
    ["Backspace asks first", plain("Backspace"), {}, "confirmDelete"],
    ["Delete away from the sessions route", plain("Delete"), { route: "insights" }, null],
    ["Backspace while typing edits the text", plain("Backspace"), { typing: true }, null],
    ["? shows the shortcuts", plain("?", { shift: true }), {}, "showShortcuts"],
    ["b on the sessions route", plain("b"), { narrow: true }, "toggleSidebar"],
    ["b elsewhere on a narrow viewport", plain("b"), { route: "pinned", narrow: true }, "sidebarOnSessions"],
    ["b elsewhere on a wide viewport", plain("b"), { route: "pinned" }, "toggleSidebar"],
    ["an unknown key", plain("x"), {}, null],
  ])("%s", (_name, press, state, want) => {
    expect(resolveShortcut(press, { ...base, ...state })).toBe(want);
  });

  it("a second Escape closes the session after the first closed the find bar", () => {
    expect(resolveShortcut(plain("Escape"), { ...base, findOpen: true })).toBe("closeFind");
    expect(resolveShortcut(plain("Escape"), { ...base, findOpen: false })).toBe("closeSession");
  });
});

describe("shortcutRows", () => {
  it("every key the dialog lists does something with a session open", () => {
    const state: KeyState = { ...base, desktop: true };
    for (const row of shortcutRows("Ctrl", true)) {
      for (const press of row.presses) {
        // Escape needs something to close; with a session open it closes it.
        expect(resolveShortcut(press, state), `${row.keys} (${press.key})`).not.toBeNull();
      }
    }
  });

  it("lists the zoom keys only in desktop mode, with the platform's key name", () => {
    const tab = shortcutRows("Cmd", false);
    const desktop = shortcutRows("Cmd", true);
    expect(tab.some((r) => /Zoom/.test(r.action))).toBe(false);
    expect(desktop.filter((r) => /zoom/i.test(r.action)).map((r) => r.keys)).toEqual(["Cmd++", "Cmd+-", "Cmd+0"]);
    expect(desktop[0].keys).toBe("Cmd+K");
    expect(shortcutRows("Ctrl", false)[1].keys).toBe("Ctrl+F / /");
  });
});
