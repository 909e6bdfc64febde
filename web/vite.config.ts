import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { execSync } from "node:child_process";

// The short commit compiled into the bundle; the status bar compares it with
// the server's commit to spot a stale page after an upgrade.
function buildCommit(): string {
  if (process.env.QUORLANT_COMMIT) return process.env.QUORLANT_COMMIT;
  try {
    return execSync("git rev-parse --short HEAD", { stdio: ["ignore", "pipe", "ignore"] })
      .toString()
      .trim();
  } catch {
    return "unknown";
  }
}

// The mock API of the browser tests, for `vite preview` / `vite dev`.
const apiTarget = process.env.QUORLANT_API_TARGET;
const proxy = apiTarget ? { "/api": { target: apiTarget, changeOrigin: false } } : undefined;

export default defineConfig({
  plugins: [svelte()],
  define: {
    __UI_COMMIT__: JSON.stringify(buildCommit()),
  },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    // Fonts must stay files (the content-security policy allows data: fonts,
    // but inlining them would bloat the stylesheet that every page loads).
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  experimental: {
    // index.html keeps root-absolute references (the server rewrites every
    // href="/ and src="/ under a base path); everything referenced from CSS
    // and JS is resolved relative to its own file, so it works under any base
    // path without rewriting.
    renderBuiltUrl(filename, { hostType }) {
      if (hostType === "html") return "/" + filename;
      return { relative: true };
    },
  },
  server: { proxy },
  preview: { proxy },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
