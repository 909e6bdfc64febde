// Sidebar sizing. The content keeps at least 480 pixels beside the sidebar
// and its 13-pixel resize gutter.

export const SIDEBAR_MIN = 220;
export const SIDEBAR_MAX = 520;
export const SIDEBAR_DEFAULT = 260;

export function clampSidebarWidth(w: number): number {
  if (!Number.isFinite(w)) return SIDEBAR_DEFAULT;
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(w)));
}

/** The widest the sidebar may be in a layout of this width (never below the minimum). */
export function sidebarLimit(layoutWidth: number): number {
  return Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, layoutWidth - 13 - 480));
}
