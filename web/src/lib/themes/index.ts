// Colour themes: each variant sets the 33 colour custom properties. The
// pre-paint script (public/fouc.js) carries the indexes of the dark variants
// and must agree with the colour schemes here.

export type ColorScheme = "light" | "dark";

export interface ThemeVariant {
  label: string;
  colorScheme: ColorScheme;
  variables: Record<string, string>;
}

export interface Theme {
  id: string;
  name: string;
  defaultVariantIndex: number;
  variants: ThemeVariant[];
}

/** Theme keys and the custom properties they set. */
export const VARIABLE_NAMES: Record<string, string> = {
  bgPrimary: "--bg-primary",
  bgSurface: "--bg-surface",
  bgSurfaceHover: "--bg-surface-hover",
  bgInset: "--bg-inset",
  borderDefault: "--border-default",
  borderMuted: "--border-muted",
  textPrimary: "--text-primary",
  textSecondary: "--text-secondary",
  textMuted: "--text-muted",
  accentBlue: "--accent-blue",
  accentRose: "--accent-rose",
  accentPurple: "--accent-purple",
  accentAmber: "--accent-amber",
  accentGreen: "--accent-green",
  accentCoral: "--accent-coral",
  accentBlack: "--accent-black",
  accentTeal: "--accent-teal",
  accentRed: "--accent-red",
  accentIndigo: "--accent-indigo",
  accentOrange: "--accent-orange",
  accentSky: "--accent-sky",
  accentPink: "--accent-pink",
  userBg: "--user-bg",
  assistantBg: "--assistant-bg",
  thinkingBg: "--thinking-bg",
  toolBg: "--tool-bg",
  codeBg: "--code-bg",
  codeText: "--code-text",
  shadowSm: "--shadow-sm",
  shadowMd: "--shadow-md",
  shadowLg: "--shadow-lg",
  viewportIndicator: "--viewport-indicator",
  overlayBg: "--overlay-bg",
};

const KEYS = Object.keys(VARIABLE_NAMES);

/** Builds a variable map from values listed in the order of VARIABLE_NAMES. */
function vars(values: string[]): Record<string, string> {
  if (values.length !== KEYS.length) throw new Error(`theme needs ${KEYS.length} values, got ${values.length}`);
  return Object.fromEntries(KEYS.map((k, i) => [k, values[i]]));
}

const DARK_SHADOWS = ["0 1px 2px rgba(0, 0, 0, 0.3)", "0 2px 8px rgba(0, 0, 0, 0.4)", "0 4px 16px rgba(0, 0, 0, 0.5)", "rgba(255, 255, 255, 0.06)", "rgba(0, 0, 0, 0.6)"];
const LIGHT_SHADOWS = ["0 1px 2px rgba(0, 0, 0, 0.06)", "0 2px 8px rgba(0, 0, 0, 0.1)", "0 4px 16px rgba(0, 0, 0, 0.12)", "rgba(0, 0, 0, 0.08)", "rgba(0, 0, 0, 0.3)"];

const storm = vars([
  "#1a1b26", "#24283b", "#292e42", "#1a1b26", "#3b4261", "#2f3549", "#c0caf5", "#a9b1d6", "#565f89",
  "#7aa2f7", "#f7768e", "#bb9af7", "#e0af68", "#9ece6a", "#ff9e64", "#9aa5ce", "#73daca", "#f7768e",
  "#7dcfff", "#ff9e64", "#7dcfff", "#f7768e", "#1f2335", "#1a1b26", "#201e30", "#1e2030", "#1a1b26", "#a9b1d6",
  ...DARK_SHADOWS,
]);
const night = vars([
  "#16161e", "#1a1b26", "#24283b", "#16161e", "#33384e", "#292e42", "#c0caf5", "#a9b1d6", "#565f89",
  "#7aa2f7", "#f7768e", "#bb9af7", "#e0af68", "#9ece6a", "#ff9e64", "#9aa5ce", "#73daca", "#f7768e",
  "#7dcfff", "#ff9e64", "#7dcfff", "#f7768e", "#1a1b26", "#16161e", "#1c1a2e", "#1a1c28", "#16161e", "#a9b1d6",
  "0 1px 2px rgba(0, 0, 0, 0.35)", "0 2px 8px rgba(0, 0, 0, 0.45)", "0 4px 16px rgba(0, 0, 0, 0.55)", "rgba(255, 255, 255, 0.05)", "rgba(0, 0, 0, 0.65)",
]);
const day = vars([
  "#d5d6db", "#e1e2e7", "#d5d6db", "#c8c9ce", "#b4b5b9", "#c4c5ca", "#3760bf", "#6172b0", "#8990b3",
  "#2e7de9", "#f52a65", "#9854f1", "#8c6c3e", "#587539", "#b15c00", "#3760bf", "#118c74", "#f52a65",
  "#007197", "#b15c00", "#007197", "#f52a65", "#c9d0e8", "#e1e2e7", "#d8d0ec", "#dde0c8", "#e1e2e7", "#3760bf",
  ...LIGHT_SHADOWS,
]);
const hcLight = vars([
  "#f5f6f8", "#ffffff", "#f0f1f4", "#ecedf2", "#d8dae2", "#e4e6ec", "#181b24", "#555b6e", "#878ea0",
  "#2563eb", "#e11d48", "#7c3aed", "#d97706", "#059669", "#f34e3f", "#2d2d2d", "#0d9488", "#dc2626",
  "#6366f1", "#e09040", "#0284c7", "#ec4899", "#eef2ff", "#faf9ff", "#f5f3ff", "#fffbf0", "#1e1e2e", "#cdd6f4",
  "0 1px 2px rgba(0, 0, 0, 0.05)", "0 2px 8px rgba(0, 0, 0, 0.08)", "0 4px 16px rgba(0, 0, 0, 0.1)", "rgba(0, 0, 0, 0.08)", "rgba(0, 0, 0, 0.3)",
]);
const hcDark = vars([
  "#0d0d12", "#16161e", "#1f1f2a", "#111116", "#2b2b38", "#232330", "#e4e6eb", "#9ea5b4", "#6c7385",
  "#60a5fa", "#fb7185", "#a78bfa", "#fbbf24", "#34d399", "#f34e3f", "#b0b0b0", "#2dd4bf", "#f87171",
  "#818cf8", "#f0a050", "#38bdf8", "#f472b6", "#111827", "#141220", "#1a1530", "#1a1508", "#0d0d14", "#cdd6f4",
  "0 1px 2px rgba(0, 0, 0, 0.25)", "0 2px 8px rgba(0, 0, 0, 0.35)", "0 4px 16px rgba(0, 0, 0, 0.4)", "rgba(255, 255, 255, 0.08)", "rgba(0, 0, 0, 0.6)",
]);

interface Palette {
  bg: string; surface: string; hover: string; inset: string; border: string; borderMuted: string;
  text: string; text2: string; muted: string;
  blue: string; rose: string; purple: string; amber: string; green: string; coral: string; black: string;
  teal: string; red: string; indigo: string; orange: string; sky: string; pink: string;
  user: string; assistant: string; thinking: string; tool: string; code: string; codeText: string;
}

/** A variant from a named palette (the other themes follow their published palettes). */
function fromPalette(p: Palette, scheme: ColorScheme): Record<string, string> {
  return vars([
    p.bg, p.surface, p.hover, p.inset, p.border, p.borderMuted, p.text, p.text2, p.muted,
    p.blue, p.rose, p.purple, p.amber, p.green, p.coral, p.black, p.teal, p.red, p.indigo, p.orange, p.sky, p.pink,
    p.user, p.assistant, p.thinking, p.tool, p.code, p.codeText,
    ...(scheme === "dark" ? DARK_SHADOWS : LIGHT_SHADOWS),
  ]);
}

function variant(label: string, scheme: ColorScheme, p: Palette): ThemeVariant {
  return { label, colorScheme: scheme, variables: fromPalette(p, scheme) };
}

export const THEMES: Theme[] = [
  {
    id: "tokyo-night", name: "Tokyo Night", defaultVariantIndex: 0,
    variants: [
      { label: "Storm", colorScheme: "dark", variables: storm },
      { label: "Night", colorScheme: "dark", variables: night },
      { label: "Day", colorScheme: "light", variables: day },
    ],
  },
  {
    id: "default", name: "High Contrast", defaultVariantIndex: 0,
    variants: [
      { label: "Light", colorScheme: "light", variables: hcLight },
      { label: "Dark", colorScheme: "dark", variables: hcDark },
    ],
  },
  {
    id: "solarized", name: "Solarized", defaultVariantIndex: 1,
    variants: [
      variant("Light", "light", { bg: "#fdf6e3", surface: "#eee8d5", hover: "#e6dfc8", inset: "#f5eedb", border: "#d3cbb7", borderMuted: "#e4ddc8", text: "#586e75", text2: "#657b83", muted: "#93a1a1", blue: "#268bd2", rose: "#d33682", purple: "#6c71c4", amber: "#b58900", green: "#859900", coral: "#cb4b16", black: "#073642", teal: "#2aa198", red: "#dc322f", indigo: "#6c71c4", orange: "#cb4b16", sky: "#268bd2", pink: "#d33682", user: "#eee8d5", assistant: "#fdf6e3", thinking: "#f0eadc", tool: "#f5efd8", code: "#002b36", codeText: "#93a1a1" }),
      variant("Dark", "dark", { bg: "#002b36", surface: "#073642", hover: "#0b3f4c", inset: "#00212b", border: "#1c4f5c", borderMuted: "#0f4350", text: "#839496", text2: "#93a1a1", muted: "#586e75", blue: "#268bd2", rose: "#d33682", purple: "#6c71c4", amber: "#b58900", green: "#859900", coral: "#cb4b16", black: "#93a1a1", teal: "#2aa198", red: "#dc322f", indigo: "#6c71c4", orange: "#cb4b16", sky: "#268bd2", pink: "#d33682", user: "#073642", assistant: "#002b36", thinking: "#0a3440", tool: "#08313c", code: "#00212b", codeText: "#93a1a1" }),
    ],
  },
  {
    id: "catppuccin", name: "Catppuccin", defaultVariantIndex: 3,
    variants: [
      variant("Latte", "light", { bg: "#eff1f5", surface: "#e6e9ef", hover: "#dce0e8", inset: "#e6e9ef", border: "#ccd0da", borderMuted: "#dce0e8", text: "#4c4f69", text2: "#5c5f77", muted: "#8c8fa1", blue: "#1e66f5", rose: "#d20f39", purple: "#8839ef", amber: "#df8e1d", green: "#40a02b", coral: "#fe640b", black: "#4c4f69", teal: "#179299", red: "#d20f39", indigo: "#7287fd", orange: "#fe640b", sky: "#04a5e5", pink: "#ea76cb", user: "#dce0e8", assistant: "#eff1f5", thinking: "#e8e2f4", tool: "#f1ecdf", code: "#e6e9ef", codeText: "#4c4f69" }),
      variant("Frappe", "dark", { bg: "#303446", surface: "#292c3c", hover: "#414559", inset: "#232634", border: "#51576d", borderMuted: "#414559", text: "#c6d0f5", text2: "#b5bfe2", muted: "#737994", blue: "#8caaee", rose: "#e78284", purple: "#ca9ee6", amber: "#e5c890", green: "#a6d189", coral: "#ef9f76", black: "#a5adce", teal: "#81c8be", red: "#e78284", indigo: "#babbf1", orange: "#ef9f76", sky: "#99d1db", pink: "#f4b8e4", user: "#292c3c", assistant: "#303446", thinking: "#352f4a", tool: "#33333f", code: "#232634", codeText: "#c6d0f5" }),
      variant("Macchiato", "dark", { bg: "#24273a", surface: "#1e2030", hover: "#363a4f", inset: "#181926", border: "#494d64", borderMuted: "#363a4f", text: "#cad3f5", text2: "#b8c0e0", muted: "#6e738d", blue: "#8aadf4", rose: "#ed8796", purple: "#c6a0f6", amber: "#eed49f", green: "#a6da95", coral: "#f5a97f", black: "#a5adcb", teal: "#8bd5ca", red: "#ed8796", indigo: "#b7bdf8", orange: "#f5a97f", sky: "#91d7e3", pink: "#f5bde6", user: "#1e2030", assistant: "#24273a", thinking: "#2a2640", tool: "#282a33", code: "#181926", codeText: "#cad3f5" }),
      variant("Mocha", "dark", { bg: "#1e1e2e", surface: "#181825", hover: "#313244", inset: "#11111b", border: "#45475a", borderMuted: "#313244", text: "#cdd6f4", text2: "#bac2de", muted: "#6c7086", blue: "#89b4fa", rose: "#f38ba8", purple: "#cba6f7", amber: "#f9e2af", green: "#a6e3a1", coral: "#fab387", black: "#a6adc8", teal: "#94e2d5", red: "#f38ba8", indigo: "#b4befe", orange: "#fab387", sky: "#89dceb", pink: "#f5c2e7", user: "#181825", assistant: "#1e1e2e", thinking: "#231f33", tool: "#22212a", code: "#11111b", codeText: "#cdd6f4" }),
    ],
  },
  {
    id: "gruvbox", name: "Gruvbox", defaultVariantIndex: 1,
    variants: [
      variant("Light", "light", { bg: "#fbf1c7", surface: "#f2e5bc", hover: "#ebdbb2", inset: "#f9f5d7", border: "#d5c4a1", borderMuted: "#ebdbb2", text: "#3c3836", text2: "#504945", muted: "#928374", blue: "#458588", rose: "#b16286", purple: "#8f3f71", amber: "#b57614", green: "#79740e", coral: "#af3a03", black: "#3c3836", teal: "#427b58", red: "#9d0006", indigo: "#076678", orange: "#af3a03", sky: "#076678", pink: "#b16286", user: "#ebdbb2", assistant: "#fbf1c7", thinking: "#f0e4c8", tool: "#f5ebc0", code: "#282828", codeText: "#ebdbb2" }),
      variant("Dark", "dark", { bg: "#282828", surface: "#1d2021", hover: "#3c3836", inset: "#1d2021", border: "#504945", borderMuted: "#3c3836", text: "#ebdbb2", text2: "#d5c4a1", muted: "#928374", blue: "#83a598", rose: "#d3869b", purple: "#d3869b", amber: "#fabd2f", green: "#b8bb26", coral: "#fe8019", black: "#a89984", teal: "#8ec07c", red: "#fb4934", indigo: "#83a598", orange: "#fe8019", sky: "#83a598", pink: "#d3869b", user: "#1d2021", assistant: "#282828", thinking: "#2e2a2e", tool: "#2c2a22", code: "#1d2021", codeText: "#ebdbb2" }),
    ],
  },
  {
    id: "rose-pine", name: "Rose Pine", defaultVariantIndex: 1,
    variants: [
      variant("Dawn", "light", { bg: "#faf4ed", surface: "#fffaf3", hover: "#f2e9e1", inset: "#f4ede8", border: "#dfdad9", borderMuted: "#f2e9e1", text: "#575279", text2: "#797593", muted: "#9893a5", blue: "#56949f", rose: "#b4637a", purple: "#907aa9", amber: "#ea9d34", green: "#286983", coral: "#d7827e", black: "#575279", teal: "#56949f", red: "#b4637a", indigo: "#907aa9", orange: "#ea9d34", sky: "#56949f", pink: "#d7827e", user: "#f2e9e1", assistant: "#faf4ed", thinking: "#f1ebf3", tool: "#f8efe0", code: "#fffaf3", codeText: "#575279" }),
      variant("Moon", "dark", { bg: "#232136", surface: "#2a273f", hover: "#393552", inset: "#1e1c30", border: "#44415a", borderMuted: "#393552", text: "#e0def4", text2: "#908caa", muted: "#6e6a86", blue: "#9ccfd8", rose: "#eb6f92", purple: "#c4a7e7", amber: "#f6c177", green: "#3e8fb0", coral: "#ea9a97", black: "#908caa", teal: "#9ccfd8", red: "#eb6f92", indigo: "#c4a7e7", orange: "#f6c177", sky: "#9ccfd8", pink: "#ea9a97", user: "#2a273f", assistant: "#232136", thinking: "#2b2540", tool: "#2c2835", code: "#1e1c30", codeText: "#e0def4" }),
    ],
  },
  {
    id: "nord", name: "Nord", defaultVariantIndex: 0,
    variants: [
      variant("Dark", "dark", { bg: "#2e3440", surface: "#3b4252", hover: "#434c5e", inset: "#2a303c", border: "#4c566a", borderMuted: "#434c5e", text: "#eceff4", text2: "#d8dee9", muted: "#7b88a1", blue: "#88c0d0", rose: "#bf616a", purple: "#b48ead", amber: "#ebcb8b", green: "#a3be8c", coral: "#d08770", black: "#d8dee9", teal: "#8fbcbb", red: "#bf616a", indigo: "#81a1c1", orange: "#d08770", sky: "#88c0d0", pink: "#b48ead", user: "#3b4252", assistant: "#2e3440", thinking: "#353848", tool: "#353a40", code: "#2a303c", codeText: "#d8dee9" }),
      variant("Light", "light", { bg: "#eceff4", surface: "#e5e9f0", hover: "#d8dee9", inset: "#e5e9f0", border: "#c5ccd8", borderMuted: "#d8dee9", text: "#2e3440", text2: "#3b4252", muted: "#7b88a1", blue: "#5e81ac", rose: "#bf616a", purple: "#b48ead", amber: "#c29b4a", green: "#6f8f57", coral: "#d08770", black: "#2e3440", teal: "#5e9a99", red: "#bf616a", indigo: "#5e81ac", orange: "#d08770", sky: "#4c8ca0", pink: "#b48ead", user: "#d8dee9", assistant: "#eceff4", thinking: "#e6e3ee", tool: "#eeebe0", code: "#2e3440", codeText: "#d8dee9" }),
    ],
  },
  {
    id: "monokai", name: "Monokai", defaultVariantIndex: 0,
    variants: [
      variant("Pro", "dark", { bg: "#2d2a2e", surface: "#221f22", hover: "#403e41", inset: "#1c191d", border: "#5b595c", borderMuted: "#403e41", text: "#fcfcfa", text2: "#c1c0c0", muted: "#727072", blue: "#78dce8", rose: "#ff6188", purple: "#ab9df2", amber: "#ffd866", green: "#a9dc76", coral: "#fc9867", black: "#c1c0c0", teal: "#78dce8", red: "#ff6188", indigo: "#ab9df2", orange: "#fc9867", sky: "#78dce8", pink: "#ff6188", user: "#221f22", assistant: "#2d2a2e", thinking: "#302a36", tool: "#302d28", code: "#1c191d", codeText: "#fcfcfa" }),
    ],
  },
  {
    id: "framer", name: "Framer", defaultVariantIndex: 1,
    variants: [
      variant("Light", "light", { bg: "#f5f5f5", surface: "#ffffff", hover: "#ebebeb", inset: "#eeeeee", border: "#dddddd", borderMuted: "#e8e8e8", text: "#1a1a1a", text2: "#555555", muted: "#999999", blue: "#0099ff", rose: "#ff3366", purple: "#8855ff", amber: "#ffaa00", green: "#22cc88", coral: "#ff6644", black: "#1a1a1a", teal: "#00bbaa", red: "#ff3333", indigo: "#6655ff", orange: "#ff8800", sky: "#33bbff", pink: "#ff55aa", user: "#e8f0fe", assistant: "#ffffff", thinking: "#f3efff", tool: "#fff8e8", code: "#1e1e1e", codeText: "#eeeeee" }),
      variant("Dark", "dark", { bg: "#111111", surface: "#1a1a1a", hover: "#242424", inset: "#0d0d0d", border: "#333333", borderMuted: "#262626", text: "#eeeeee", text2: "#aaaaaa", muted: "#666666", blue: "#0099ff", rose: "#ff3366", purple: "#9977ff", amber: "#ffbb33", green: "#33dd99", coral: "#ff7755", black: "#aaaaaa", teal: "#22ccbb", red: "#ff4444", indigo: "#7766ff", orange: "#ff9922", sky: "#44ccff", pink: "#ff66bb", user: "#1a1a1a", assistant: "#111111", thinking: "#1a1622", tool: "#1c1a14", code: "#0d0d0d", codeText: "#eeeeee" }),
    ],
  },
  {
    id: "bubblegum", name: "Bubblegum", defaultVariantIndex: 0,
    variants: [
      variant("Light", "light", { bg: "#fef0f5", surface: "#ffffff", hover: "#fbe3ee", inset: "#fbe8f0", border: "#efcfdf", borderMuted: "#f6dde9", text: "#3d2b3a", text2: "#6b5368", muted: "#a58aa0", blue: "#6c9bd2", rose: "#e0578a", purple: "#a56cc1", amber: "#d99a3b", green: "#4fa37a", coral: "#f0776a", black: "#3d2b3a", teal: "#3aa39b", red: "#d9455f", indigo: "#7d7fd6", orange: "#e5874a", sky: "#4aaed9", pink: "#e868a8", user: "#f5e0ec", assistant: "#ffffff", thinking: "#f3e6f7", tool: "#fdf1e6", code: "#2d2035", codeText: "#f0d8e8" }),
      variant("Dark", "dark", { bg: "#1e1520", surface: "#281e2a", hover: "#352838", inset: "#181018", border: "#47354a", borderMuted: "#382a3b", text: "#f0d8e8", text2: "#c9aebf", muted: "#86708a", blue: "#88b8e8", rose: "#f27aa6", purple: "#c598e0", amber: "#f0c070", green: "#7cd0a4", coral: "#ff9788", black: "#c9aebf", teal: "#6fd0c6", red: "#f06a82", indigo: "#a0a2f0", orange: "#f5a56e", sky: "#7ccaf0", pink: "#ff8cc6", user: "#281e2a", assistant: "#1e1520", thinking: "#281c30", tool: "#2a2020", code: "#181018", codeText: "#f0d8e8" }),
    ],
  },
];

export const DEFAULT_THEME_ID = "tokyo-night";

export function findTheme(id: string): Theme | undefined {
  return THEMES.find((t) => t.id === id);
}

/** The first variant of the wanted scheme, else the first variant. */
export function variantForScheme(theme: Theme, scheme: ColorScheme): number {
  const i = theme.variants.findIndex((v) => v.colorScheme === scheme);
  return i === -1 ? 0 : i;
}

/** Indexes of the dark variants per theme: what the pre-paint script must hold. */
export function darkVariantTable(): Record<string, number[]> {
  const out: Record<string, number[]> = {};
  for (const t of THEMES) {
    out[t.id] = t.variants.flatMap((v, i) => (v.colorScheme === "dark" ? [i] : []));
  }
  return out;
}
