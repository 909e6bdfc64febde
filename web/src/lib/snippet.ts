// Search snippets: the server marks hits with <mark> and </mark>. Those tags
// are the only markup; every other character of the snippet is text.

function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/** The snippet as HTML that is safe to insert: escaped text and balanced marks. */
export function snippetHtml(snippet: string): string {
  let out = "";
  let open = false;
  for (const part of snippet.split(/(<\/?mark>)/i)) {
    const tag = part.toLowerCase();
    if (tag === "<mark>") {
      if (!open) out += "<mark>";
      open = true;
    } else if (tag === "</mark>") {
      if (open) out += "</mark>";
      open = false;
    } else {
      out += escapeHtml(part);
    }
  }
  if (open) out += "</mark>";
  return out;
}
