// Reading the stored theme preference, with the older "theme" key and the
// system's colour scheme as fallbacks.
import { DEFAULT_THEME_ID, findTheme, variantForScheme, type ColorScheme } from "./index";

export type ColorMode = "light" | "dark" | "system";

export interface ThemePref {
  themeId: string;
  variantIndex: number;
  colorMode: ColorMode;
}

export function wantedScheme(mode: ColorMode, systemDark: boolean): ColorScheme {
  if (mode === "dark") return "dark";
  if (mode === "system" && systemDark) return "dark";
  return "light";
}

export function loadThemePref(stored: string | null, legacy: string | null, systemDark: boolean): ThemePref {
  if (stored !== null) {
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(stored);
    } catch {
      parsed = null;
    }
    const obj = parsed as { themeId?: unknown; variantIndex?: unknown; colorMode?: unknown } | null;
    const theme = obj && typeof obj.themeId === "string" ? findTheme(obj.themeId) : undefined;
    if (theme) {
      const mode: ColorMode = obj!.colorMode === "light" || obj!.colorMode === "dark" ? obj!.colorMode : "system";
      let index: number;
      if (mode === "system") index = variantForScheme(theme, wantedScheme(mode, systemDark));
      else index = typeof obj!.variantIndex === "number" && Number.isFinite(obj!.variantIndex) ? obj!.variantIndex : 0;
      index = Math.min(Math.max(0, Math.trunc(index)), theme.variants.length - 1);
      return { themeId: theme.id, variantIndex: index, colorMode: mode };
    }
  }
  if (legacy === "dark") return { themeId: DEFAULT_THEME_ID, variantIndex: 0, colorMode: "dark" };
  if (legacy === "light") return { themeId: DEFAULT_THEME_ID, variantIndex: 2, colorMode: "light" };
  return { themeId: DEFAULT_THEME_ID, variantIndex: systemDark ? 0 : 2, colorMode: "system" };
}

export function nextColorMode(mode: ColorMode): ColorMode {
  return mode === "light" ? "dark" : mode === "dark" ? "system" : "light";
}

/**
 * The preference after choosing a theme (and optionally a variant): null when
 * the ID names no theme. Without a finite index the variant follows the colour
 * mode; the mode then becomes the chosen variant's scheme, so that picking a
 * theme or variant leaves "system" mode.
 */
export function pickTheme(
  themeId: string,
  variantIndex: number | undefined,
  mode: ColorMode,
  systemDark: boolean,
): ThemePref | null {
  const theme = findTheme(themeId);
  if (!theme) return null;
  let index =
    typeof variantIndex === "number" && Number.isFinite(variantIndex)
      ? Math.trunc(variantIndex)
      : variantForScheme(theme, wantedScheme(mode, systemDark));
  index = Math.min(Math.max(0, index), theme.variants.length - 1);
  return { themeId: theme.id, variantIndex: index, colorMode: theme.variants[index].colorScheme };
}

/** The preference after choosing a colour mode: the current theme's variant for that mode. */
export function pickColorMode(themeId: string, mode: ColorMode, systemDark: boolean): ThemePref {
  const theme = findTheme(themeId) ?? findTheme(DEFAULT_THEME_ID)!;
  return { themeId: theme.id, variantIndex: variantForScheme(theme, wantedScheme(mode, systemDark)), colorMode: mode };
}
