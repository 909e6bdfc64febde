// The one Markdown renderer of the UI: GitHub-flavoured Markdown with single
// line breaks kept, every result sanitised before it reaches the page, and
// links limited to http, https and mailto. Every view that shows Markdown goes
// through renderMarkdown; nothing else turns message text into HTML.
import { Marked } from "marked";
import createDOMPurify, { type DOMPurify } from "dompurify";
import { LRUCache } from "./lru";
import { apiBase } from "../api/client";
import "./markdown.css";

const ALLOWED_PROTOCOLS = new Set(["http:", "https:", "mailto:"]);

/**
 * Whether a link target may stay: only absolute http, https and mailto URLs,
 * judged by the URL parser (so case, white space and entity tricks such as
 * "JaVaScRiPt:" or "java\tscript:" are read the way the browser reads them).
 */
export function isSafeHref(href: string): boolean {
  try {
    return ALLOWED_PROTOCOLS.has(new URL(href.trim()).protocol);
  } catch {
    return false;
  }
}

/**
 * The address of an imported image. Chat-export imports reference their
 * images as "asset://<content hash>.<ext>"; the server serves them from its
 * assets endpoint. Anything that is not a plain file name stays as it is
 * (and the sanitiser then drops the unknown scheme).
 */
export function assetUrl(src: string): string {
  if (!src.startsWith("asset://")) return src;
  const name = src.slice("asset://".length);
  if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(name) || name.includes("..")) return src;
  return apiBase() + "/assets/" + encodeURIComponent(name);
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  async: false,
  walkTokens(token) {
    if (token.type === "image") token.href = assetUrl(token.href);
  },
});

let purifier: DOMPurify | null = null;

function getPurifier(): DOMPurify {
  if (purifier) return purifier;
  const p = createDOMPurify(window);
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "A") {
      const href = node.getAttribute("href");
      if (href !== null && !isSafeHref(href)) node.removeAttribute("href");
      if (node.hasAttribute("href")) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      }
    }
    // Forms and their targets are never part of a transcript.
    for (const attr of ["action", "formaction", "xlink:href"]) {
      if (node.hasAttribute?.(attr)) node.removeAttribute(attr);
    }
  });
  // Set once: a configuration passed to each call would be parsed again
  // every time. Forms are dropped too: a message has no business asking
  // for input.
  p.setConfig({ ADD_ATTR: ["target"], FORBID_TAGS: ["form"] });
  purifier = p;
  return p;
}

/** Sanitises HTML with the default policy and the link rule above. */
export function sanitizeHtml(html: string): string {
  return getPurifier().sanitize(html) as string;
}

const cache = new LRUCache<string, string>(6000);

/** Markdown source to sanitised HTML; cached by source text. */
export function renderMarkdown(source: string): string {
  const text = source.trimEnd();
  const hit = cache.get(text);
  if (hit !== undefined) return hit;
  const html = sanitizeHtml(marked.parse(text) as string);
  cache.set(text, html);
  return html;
}

export function clearMarkdownCache(): void {
  cache.clear();
}
