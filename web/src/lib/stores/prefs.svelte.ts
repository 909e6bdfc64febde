// The preference state of the whole UI: theme, font, layout choices, the open
// dialog, the sidebar, zoom (desktop mode) and the transcript's selection.
import { KEYS, getItem, removeItem, setItem } from "../storage";
import { SIDEBAR_DEFAULT, SIDEBAR_MAX, SIDEBAR_MIN, clampSidebarWidth } from "../layout";
import { DEFAULT_THEME_ID, THEMES, VARIABLE_NAMES, findTheme } from "../themes";
import {
  loadThemePref, nextColorMode, pickColorMode, pickTheme, type ColorMode, type ThemePref,
} from "../themes/pref";

export type Modal =
  | "about" | "commandPalette" | "shortcuts" | "publish" | "resync" | "update" | "confirmDelete" | "accountLogin";
export type MessageLayout = "default" | "compact" | "stream";
export type TranscriptMode = "normal" | "focused";
export type FontFamily = "atkinson" | "default";
export type BlockKind = "user" | "assistant" | "thinking" | "tool" | "code";

export const BLOCK_KINDS: BlockKind[] = ["user", "assistant", "thinking", "tool", "code"];
export const ZOOM_STEPS = [67, 75, 80, 90, 100, 110, 125, 150, 175, 200];
export { SIDEBAR_MIN, SIDEBAR_MAX, SIDEBAR_DEFAULT };
const WIDE_QUERY = "(min-width: 768px)";
const DARK_QUERY = "(prefers-color-scheme: dark)";

function matches(query: string): boolean {
  try {
    return typeof window !== "undefined" && window.matchMedia(query).matches;
  } catch {
    return false;
  }
}

function readSidebarWidth(): number {
  const raw = getItem(KEYS.sidebarWidth);
  if (raw === null) return SIDEBAR_DEFAULT;
  const n = Number(raw);
  return Number.isFinite(n) ? clampSidebarWidth(n) : SIDEBAR_DEFAULT;
}

function readBlocks(): Set<BlockKind> {
  const raw = getItem(KEYS.blockFilters);
  if (raw === null) return new Set(BLOCK_KINDS);
  try {
    const arr = JSON.parse(raw);
    if (!Array.isArray(arr)) return new Set(BLOCK_KINDS);
    return new Set(arr.filter((x): x is BlockKind => (BLOCK_KINDS as string[]).includes(x)));
  } catch {
    return new Set(BLOCK_KINDS);
  }
}

function oneOf<T extends string>(value: string | null, allowed: readonly T[], fallback: T): T {
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

export function isDesktopStart(): boolean {
  try {
    return typeof location !== "undefined" && new URLSearchParams(location.search).has("desktop");
  } catch {
    return false;
  }
}

/** The preference state; the UI uses the one instance `prefs`. */
export class Prefs {
  readonly isDesktop = isDesktopStart();
  themePref = $state<ThemePref>(loadThemePref(getItem(KEYS.theme), getItem(KEYS.legacyTheme), matches(DARK_QUERY)));
  colorMode = $derived<ColorMode>(this.themePref.colorMode);
  fontFamily = $state<FontFamily>(oneOf(getItem(KEYS.font), ["atkinson", "default"] as const, "atkinson"));
  sortNewestFirst = $state(getItem(KEYS.sortNewestFirst) === "true");
  messageLayout = $state<MessageLayout>(oneOf(getItem(KEYS.messageLayout), ["default", "compact", "stream"] as const, "default"));
  transcriptMode = $state<TranscriptMode>(oneOf(getItem(KEYS.transcriptMode), ["normal", "focused"] as const, "normal"));
  sidebarWidth = $state(readSidebarWidth());
  activeModal = $state<Modal | null>(null);
  selectedOrdinal = $state<number | null>(null);
  pendingScrollOrdinal = $state<number | null>(null);
  pendingScrollSession = $state<string | null>(null);
  zoomLevel = $state(100);
  isMobileViewport = $state(!matches(WIDE_QUERY));
  sidebarOpen = $state(matches(WIDE_QUERY));
  activityMinimapOpen = $state(getItem(KEYS.activityMinimap) === "true");
  visibleBlocks = $state.raw<Set<BlockKind>>(readBlocks());

  constructor() {
    if (this.isDesktop) {
      const z = Number(getItem(KEYS.zoomLevel));
      if (ZOOM_STEPS.includes(z)) this.zoomLevel = z;
    }
  }

  /** The colour scheme of the current variant. */
  get theme(): "light" | "dark" {
    const t = findTheme(this.themePref.themeId) ?? findTheme(DEFAULT_THEME_ID)!;
    return (t.variants[this.themePref.variantIndex] ?? t.variants[0]).colorScheme;
  }

  /** Applies and stores everything once; installs media listeners. Answers the clean-up. */
  start(): () => void {
    this.applyTheme();
    this.applyFont();
    this.applyZoom();
    this.persistAll();
    const cleanups: (() => void)[] = [];
    try {
      const wide = window.matchMedia(WIDE_QUERY);
      const onWide = (e: MediaQueryListEvent) => {
        this.sidebarOpen = e.matches;
        this.isMobileViewport = !e.matches;
      };
      wide.addEventListener("change", onWide);
      cleanups.push(() => wide.removeEventListener("change", onWide));
      const dark = window.matchMedia(DARK_QUERY);
      const onDark = () => {
        if (this.themePref.colorMode === "system") this.setColorMode("system");
      };
      dark.addEventListener("change", onDark);
      cleanups.push(() => dark.removeEventListener("change", onDark));
    } catch {
      // no media queries: keep the start values
    }
    return () => cleanups.forEach((f) => f());
  }

  private persistAll(): void {
    setItem(KEYS.font, this.fontFamily);
    setItem(KEYS.sortNewestFirst, String(this.sortNewestFirst));
    setItem(KEYS.messageLayout, this.messageLayout);
    setItem(KEYS.transcriptMode, this.transcriptMode);
    setItem(KEYS.sidebarWidth, String(this.sidebarWidth));
    setItem(KEYS.activityMinimap, String(this.activityMinimapOpen));
    setItem(KEYS.blockFilters, JSON.stringify(BLOCK_KINDS.filter((k) => this.visibleBlocks.has(k))));
  }

  // Theme ------------------------------------------------------------------

  private applyTheme(): void {
    const theme = findTheme(this.themePref.themeId) ?? findTheme(DEFAULT_THEME_ID)!;
    const v = theme.variants[this.themePref.variantIndex] ?? theme.variants[theme.defaultVariantIndex] ?? theme.variants[0];
    if (typeof document !== "undefined") {
      const root = document.documentElement;
      for (const [key, value] of Object.entries(v.variables)) root.style.setProperty(VARIABLE_NAMES[key], value);
      root.style.colorScheme = v.colorScheme;
      root.classList.toggle("dark", v.colorScheme === "dark");
    }
    setItem(KEYS.theme, JSON.stringify(this.themePref));
    removeItem(KEYS.legacyTheme);
  }

  setTheme(themeId: string, variantIndex?: number): void {
    const next = pickTheme(themeId, variantIndex, this.themePref.colorMode, matches(DARK_QUERY));
    if (!next) return;
    this.themePref = next;
    this.applyTheme();
  }

  setColorMode(mode: ColorMode): void {
    this.themePref = pickColorMode(this.themePref.themeId, mode, matches(DARK_QUERY));
    this.applyTheme();
  }

  cycleColorMode(): void {
    this.setColorMode(nextColorMode(this.themePref.colorMode));
  }

  get themes() {
    return THEMES;
  }

  // Font -------------------------------------------------------------------

  private applyFont(): void {
    if (typeof document === "undefined") return;
    const root = document.documentElement;
    if (this.fontFamily === "atkinson") {
      root.style.setProperty("--font-sans", '"Atkinson Hyperlegible Next", sans-serif');
      root.style.setProperty("--font-mono", '"Atkinson Hyperlegible Mono", monospace');
    } else {
      root.style.removeProperty("--font-sans");
      root.style.removeProperty("--font-mono");
    }
  }

  setFont(font: FontFamily): void {
    this.fontFamily = font;
    this.applyFont();
    setItem(KEYS.font, font);
  }

  // Zoom (desktop mode only) -----------------------------------------------

  private applyZoom(): void {
    if (!this.isDesktop || typeof document === "undefined") return;
    (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(this.zoomLevel / 100);
    setItem(KEYS.zoomLevel, String(this.zoomLevel));
  }

  zoomIn(): void {
    if (!this.isDesktop) return;
    const i = ZOOM_STEPS.indexOf(this.zoomLevel);
    if (i < ZOOM_STEPS.length - 1) this.zoomLevel = ZOOM_STEPS[i + 1];
    this.applyZoom();
  }

  zoomOut(): void {
    if (!this.isDesktop) return;
    const i = ZOOM_STEPS.indexOf(this.zoomLevel);
    if (i > 0) this.zoomLevel = ZOOM_STEPS[i - 1];
    this.applyZoom();
  }

  resetZoom(): void {
    if (!this.isDesktop) return;
    this.zoomLevel = 100;
    this.applyZoom();
  }

  // Transcript preferences --------------------------------------------------

  toggleSort(): void {
    this.setSort(!this.sortNewestFirst);
  }

  setSort(newestFirst: boolean): void {
    this.sortNewestFirst = newestFirst;
    setItem(KEYS.sortNewestFirst, String(newestFirst));
  }

  cycleLayout(): void {
    const order: MessageLayout[] = ["default", "compact", "stream"];
    this.setLayout(order[(order.indexOf(this.messageLayout) + 1) % order.length]);
  }

  setLayout(layout: MessageLayout): void {
    this.messageLayout = layout;
    setItem(KEYS.messageLayout, layout);
  }

  setTranscriptMode(mode: TranscriptMode): void {
    this.transcriptMode = mode;
    setItem(KEYS.transcriptMode, mode);
  }

  toggleBlock(kind: BlockKind): void {
    this.setBlockVisible(kind, !this.visibleBlocks.has(kind));
  }

  setBlockVisible(kind: BlockKind, visible: boolean): void {
    const next = new Set(this.visibleBlocks);
    if (visible) next.add(kind);
    else next.delete(kind);
    this.visibleBlocks = next;
    setItem(KEYS.blockFilters, JSON.stringify(BLOCK_KINDS.filter((k) => next.has(k))));
  }

  showAllBlocks(): void {
    this.visibleBlocks = new Set(BLOCK_KINDS);
    setItem(KEYS.blockFilters, JSON.stringify(BLOCK_KINDS));
  }

  get hiddenBlockCount(): number {
    return BLOCK_KINDS.length - this.visibleBlocks.size;
  }

  get hasBlockFilters(): boolean {
    return this.hiddenBlockCount > 0;
  }

  toggleActivityMinimap(): void {
    this.setMinimapOpen(!this.activityMinimapOpen);
  }

  setMinimapOpen(open: boolean): void {
    this.activityMinimapOpen = open;
    setItem(KEYS.activityMinimap, String(open));
  }

  // Selection and scrolling -------------------------------------------------

  selectOrdinal(ordinal: number): void {
    this.selectedOrdinal = ordinal;
  }

  clearSelection(): void {
    this.selectedOrdinal = null;
  }

  clearScrollState(): void {
    this.pendingScrollOrdinal = null;
    this.pendingScrollSession = null;
  }

  scrollToOrdinal(ordinal: number, sessionId?: string): void {
    this.selectedOrdinal = ordinal;
    this.pendingScrollOrdinal = ordinal;
    this.pendingScrollSession = sessionId ?? null;
  }

  // Sidebar and dialogs -----------------------------------------------------

  setSidebarWidth(width: number): void {
    this.sidebarWidth = clampSidebarWidth(width);
    setItem(KEYS.sidebarWidth, String(this.sidebarWidth));
  }

  toggleSidebar(): void {
    this.sidebarOpen = !this.sidebarOpen;
  }

  closeSidebar(): void {
    this.sidebarOpen = false;
  }

  openModal(modal: Modal): void {
    this.activeModal = modal;
  }

  closeAll(): void {
    this.activeModal = null;
  }
}

export const prefs = new Prefs();
