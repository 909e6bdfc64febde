// @vitest-environment jsdom
// The theme, font and zoom state as the page sees it: what lands on the root
// element and in storage at start and after each change, and how it follows
// the system's colour preference and the viewport width.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Prefs } from "./prefs.svelte";

type Listener = (e: { matches: boolean }) => void;

/** matchMedia with a switchable dark preference and viewport width. */
function fakeMedia(dark: boolean, wide: boolean) {
  const state = { dark, wide };
  const listeners = new Map<string, Set<Listener>>();
  const value = (q: string) => (q.includes("prefers-color-scheme: dark") ? state.dark : state.wide);
  const matchMedia = (q: string) => ({
    get matches() {
      return value(q);
    },
    addEventListener: (_t: string, f: Listener) => {
      if (!listeners.has(q)) listeners.set(q, new Set());
      listeners.get(q)!.add(f);
    },
    removeEventListener: (_t: string, f: Listener) => listeners.get(q)?.delete(f),
  });
  const fire = (q: string) => listeners.get(q)?.forEach((f) => f({ matches: value(q) }));
  return {
    matchMedia,
    setDark(v: boolean) {
      state.dark = v;
      fire("(prefers-color-scheme: dark)");
    },
    setWide(v: boolean) {
      state.wide = v;
      fire("(min-width: 768px)");
    },
  };
}

const root = () => document.documentElement;
const cssVar = (name: string) => root().style.getPropertyValue(name);
const stored = () => JSON.parse(localStorage.getItem("quorlant-theme") ?? "null");

/** A fresh preference state over the given storage, system and URL. */
async function startPrefs(opts: { storage?: Record<string, string>; dark?: boolean; wide?: boolean; search?: string } = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(opts.storage ?? {})) localStorage.setItem(k, v);
  history.replaceState(null, "", "/" + (opts.search ?? ""));
  const media = fakeMedia(opts.dark ?? false, opts.wide ?? true);
  vi.stubGlobal("matchMedia", media.matchMedia);
  // Every field reads storage, the media queries and the URL as it is built.
  const prefs = new Prefs();
  stop = prefs.start();
  return { prefs, media };
}

let stop: (() => void) | null = null;

beforeEach(() => {
  root().removeAttribute("style");
  root().className = "";
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.unstubAllGlobals();
});

describe("theme state", () => {
  it("first visit follows the system: Storm when dark, Day once the system turns light", async () => {
    const { prefs, media } = await startPrefs({ dark: true });
    expect(prefs.themePref).toEqual({ themeId: "tokyo-night", variantIndex: 0, colorMode: "system" });
    expect(cssVar("--bg-primary")).toBe("#1a1b26");
    expect(root().classList.contains("dark")).toBe(true);
    expect(root().style.colorScheme).toBe("dark");
    expect(stored()).toEqual({ themeId: "tokyo-night", variantIndex: 0, colorMode: "system" });

    media.setDark(false);
    expect(prefs.themePref.variantIndex).toBe(2);
    expect(prefs.colorMode).toBe("system");
    expect(cssVar("--bg-primary")).toBe("#d5d6db");
    expect(cssVar("--overlay-bg")).toBe("rgba(0, 0, 0, 0.3)");
    expect(root().classList.contains("dark")).toBe(false);
    expect(prefs.theme).toBe("light");
  });

  it("moves the older key into the new one and removes it", async () => {
    const { prefs } = await startPrefs({ storage: { theme: "dark" }, dark: false });
    expect(prefs.themePref).toEqual({ themeId: "tokyo-night", variantIndex: 0, colorMode: "dark" });
    expect(localStorage.getItem("theme")).toBeNull();
    expect(stored()).toEqual({ themeId: "tokyo-night", variantIndex: 0, colorMode: "dark" });
  });

  it("choosing a theme leaves system mode, so the system no longer switches it", async () => {
    const { prefs, media } = await startPrefs({ dark: false });
    prefs.setTheme("nord");
    expect(prefs.themePref).toEqual({ themeId: "nord", variantIndex: 1, colorMode: "light" });
    expect(cssVar("--bg-primary")).toBe("#eceff4");
    media.setDark(true);
    expect(prefs.themePref.variantIndex).toBe(1);
    expect(stored()).toEqual({ themeId: "nord", variantIndex: 1, colorMode: "light" });

    prefs.setTheme("no-such-theme", 0);
    expect(prefs.themePref.themeId).toBe("nord");

    prefs.setTheme("catppuccin", 2);
    expect(cssVar("--bg-primary")).toBe("#24273a");
    expect(root().classList.contains("dark")).toBe(true);
    expect(prefs.colorMode).toBe("dark");
  });

  it("the colour-mode button cycles light, dark, system and picks the theme's variant for each", async () => {
    const { prefs } = await startPrefs({ storage: { "quorlant-theme": '{"themeId":"solarized","variantIndex":1,"colorMode":"dark"}' }, dark: true });
    const seen: [string, number, string][] = [];
    for (let i = 0; i < 3; i++) {
      prefs.cycleColorMode();
      seen.push([prefs.colorMode, prefs.themePref.variantIndex, cssVar("--bg-primary")]);
    }
    expect(seen).toEqual([
      ["system", 1, "#002b36"],
      ["light", 0, "#fdf6e3"],
      ["dark", 1, "#002b36"],
    ]);
  });
});

describe("fonts", () => {
  it("Atkinson by default; the other pair removes the properties so the stylesheet's stacks apply", async () => {
    const { prefs } = await startPrefs();
    expect(cssVar("--font-sans")).toBe('"Atkinson Hyperlegible Next", sans-serif');
    expect(cssVar("--font-mono")).toBe('"Atkinson Hyperlegible Mono", monospace');
    expect(localStorage.getItem("quorlant-font")).toBe("atkinson");
    prefs.setFont("default");
    expect(cssVar("--font-sans")).toBe("");
    expect(cssVar("--font-mono")).toBe("");
    expect(localStorage.getItem("quorlant-font")).toBe("default");
  });

  it("a stored choice is kept and an unknown one falls back to Atkinson", async () => {
    expect((await startPrefs({ storage: { "quorlant-font": "default" } })).prefs.fontFamily).toBe("default");
    stop?.();
    expect((await startPrefs({ storage: { "quorlant-font": "comic" } })).prefs.fontFamily).toBe("atkinson");
  });
});

describe("zoom", () => {
  const zoom = () => (root().style as CSSStyleDeclaration & { zoom?: string }).zoom ?? "";

  it("in a browser tab stays at 100 and touches neither the page nor storage", async () => {
    const { prefs } = await startPrefs({ storage: { "quorlant-zoom-level": "150" } });
    expect(prefs.zoomLevel).toBe(100);
    prefs.zoomIn();
    expect(prefs.zoomLevel).toBe(100);
    expect(zoom()).toBe("");
    expect(localStorage.getItem("quorlant-zoom-level")).toBe("150");
  });

  it.each([
    ["a stored step is used", "150", 150, [["in", 175], ["out", 150], ["reset", 100]]],
    ["a level off the steps starts at 100", "120", 100, [["in", 110]]],
    ["the top step stays", "200", 200, [["in", 200], ["out", 175]]],
    ["the bottom step stays", "67", 67, [["out", 67], ["in", 75]]],
  ] as const)("desktop mode: %s", async (_name, level, start, moves) => {
    const { prefs } = await startPrefs({ storage: { "quorlant-zoom-level": level }, search: "?desktop=1" });
    expect(prefs.zoomLevel).toBe(start);
    expect(zoom()).toBe(String(start / 100));
    for (const [dir, want] of moves) {
      if (dir === "in") prefs.zoomIn();
      else if (dir === "out") prefs.zoomOut();
      else prefs.resetZoom();
      expect(prefs.zoomLevel).toBe(want);
      expect(zoom()).toBe(String(want / 100));
      expect(localStorage.getItem("quorlant-zoom-level")).toBe(String(want));
    }
  });
});

describe("viewport width", () => {
  it("the sidebar starts closed below 768 pixels and follows the width as it changes", async () => {
    const { prefs, media } = await startPrefs({ wide: false });
    expect(prefs.isMobileViewport).toBe(true);
    expect(prefs.sidebarOpen).toBe(false);
    media.setWide(true);
    expect([prefs.isMobileViewport, prefs.sidebarOpen]).toEqual([false, true]);
    media.setWide(false);
    expect([prefs.isMobileViewport, prefs.sidebarOpen]).toEqual([true, false]);
  });
});
