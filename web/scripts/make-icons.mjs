// Renders public/favicon.svg into the PNG and ICO icons with the system's
// chromium. Run by hand after changing the SVG: node scripts/make-icons.mjs
import { chromium } from "playwright-core";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const pub = join(dirname(fileURLToPath(import.meta.url)), "..", "public");
const svg = readFileSync(join(pub, "favicon.svg"), "utf8");
const profile = mkdtempSync(join(tmpdir(), "quorlant-icons-"));
const sizes = {
  "favicon-96x96.png": 96,
  "apple-touch-icon.png": 180,
  "web-app-manifest-192x192.png": 192,
  "web-app-manifest-512x512.png": 512,
  "quorlant-icon-1024.png": 1024,
  "favicon-32.tmp.png": 32,
};

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
try {
  const page = await context.newPage();
  for (const [name, size] of Object.entries(sizes)) {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg.replace("<svg ", `<svg width="${size}" height="${size}" `)}</body></html>`);
    const png = await page.locator("svg").screenshot({ omitBackground: true });
    if (name.endsWith(".tmp.png")) {
      // favicon.ico: one 32x32 PNG image inside an ICO container.
      const header = Buffer.alloc(22);
      header.writeUInt16LE(0, 0); header.writeUInt16LE(1, 2); header.writeUInt16LE(1, 4);
      header.writeUInt8(32, 6); header.writeUInt8(32, 7); header.writeUInt8(0, 8); header.writeUInt8(0, 9);
      header.writeUInt16LE(1, 10); header.writeUInt16LE(32, 12);
      header.writeUInt32LE(png.length, 14); header.writeUInt32LE(22, 18);
      writeFileSync(join(pub, "favicon.ico"), Buffer.concat([header, png]));
    } else {
      writeFileSync(join(pub, name), png);
    }
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
