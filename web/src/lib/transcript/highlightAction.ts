// A Svelte action that keeps find highlights in an element current: it marks
// the query in the element's ".hl" text areas and marks again whenever the
// element's content changes (a block opened, a row re-rendered).
import { applyHighlights } from "./highlight";

export interface HighlightParams {
  query: string;
  current: boolean;
}

export function highlight(node: HTMLElement, params: HighlightParams) {
  let p = params;
  let scheduled = false;
  let applied = false;
  const observer = new MutationObserver(() => schedule());
  const watch = () => observer.observe(node, { childList: true, subtree: true, characterData: true });

  function run() {
    scheduled = false;
    const q = p.query.trim();
    if (!q && !applied) return;
    observer.disconnect();
    applied = applyHighlights(node, q, p.current, ".hl") > 0;
    observer.takeRecords();
    watch();
  }
  function schedule() {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(run);
  }

  watch();
  run();
  return {
    update(next: HighlightParams) {
      p = next;
      schedule();
    },
    destroy() {
      observer.disconnect();
    },
  };
}
