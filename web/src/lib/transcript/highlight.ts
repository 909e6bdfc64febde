// Find-in-session highlighting: wraps each case-insensitive occurrence of the
// query in the text nodes under an element in a <mark>. It only splits text
// nodes and moves them into marks; it never serialises or re-parses HTML, so
// a query or a message can never inject markup.

export const MARK_CLASS = "search-highlight";
export const CURRENT_CLASS = "search-highlight--current";

const SKIP = new Set(["SCRIPT", "STYLE", "TEXTAREA", "INPUT", "SELECT", "BUTTON"]);

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Removes the marks this module added, joining the text back. */
export function clearHighlights(root: Element): void {
  const marks = root.querySelectorAll(`mark.${MARK_CLASS}`);
  const parents = new Set<Node>();
  for (const mark of marks) {
    const parent = mark.parentNode;
    if (!parent) continue;
    // Move the original text nodes back rather than creating new ones, so a
    // framework holding a reference to a text node keeps a live node.
    while (mark.firstChild) parent.insertBefore(mark.firstChild, mark);
    parent.removeChild(mark);
    parents.add(parent);
  }
  for (const p of parents) p.normalize();
}

/**
 * Marks every occurrence of `query` (ignoring case) in the text under `root`
 * that lies inside an element matching `scope` (or anywhere when no scope is
 * given). Answers the number of marks.
 */
export function applyHighlights(root: Element, query: string, current: boolean, scope?: string): number {
  clearHighlights(root);
  const q = query.trim();
  if (!q) return 0;
  const doc = root.ownerDocument;
  const re = new RegExp(escapeRegExp(q), "gi");
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const targets: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n as Text;
    const parent = t.parentElement;
    if (!parent || SKIP.has(parent.tagName) || parent.closest(".no-highlight")) continue;
    if (scope && !parent.closest(scope)) continue;
    if (t.data.length >= q.length) targets.push(t);
  }
  let count = 0;
  for (const t of targets) {
    re.lastIndex = 0;
    const hits: [number, number][] = [];
    for (let m = re.exec(t.data); m; m = re.exec(t.data)) {
      if (m[0].length === 0) {
        re.lastIndex++;
        continue;
      }
      hits.push([m.index, m[0].length]);
    }
    // Back to front, so earlier offsets stay valid while the node is split.
    for (let i = hits.length - 1; i >= 0; i--) {
      const [at, len] = hits[i];
      if (at + len < t.data.length) t.splitText(at + len);
      const piece = at > 0 ? t.splitText(at) : t;
      const mark = doc.createElement("mark");
      mark.className = current ? `${MARK_CLASS} ${CURRENT_CLASS}` : MARK_CLASS;
      piece.parentNode!.insertBefore(mark, piece);
      mark.appendChild(piece);
      count++;
    }
  }
  return count;
}
