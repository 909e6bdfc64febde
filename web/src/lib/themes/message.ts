// The desktop shell switches the theme by posting {"type": "theme:set", …} to
// the page from a script it runs inside the page, so the message carries the
// page's own origin. A message from any other origin (another window, a frame)
// is not the shell and is ignored.

export interface ThemeRequest {
  themeId: string;
  variantIndex?: number;
}

/** The theme a window message asks for, or null when it is not a theme message from `ownOrigin`. */
export function themeRequest(e: { data: unknown; origin: string }, ownOrigin: string): ThemeRequest | null {
  if (e.origin !== ownOrigin) return null;
  const d = e.data as { type?: unknown; themeId?: unknown; variantIndex?: unknown; theme?: unknown } | null;
  if (!d || typeof d !== "object" || d.type !== "theme:set") return null;
  if (typeof d.themeId === "string") {
    return typeof d.variantIndex === "number" ? { themeId: d.themeId, variantIndex: d.variantIndex } : { themeId: d.themeId };
  }
  if (d.theme === "light") return { themeId: "tokyo-night", variantIndex: 2 };
  if (d.theme === "dark") return { themeId: "tokyo-night", variantIndex: 0 };
  return null;
}
