// Open and closed blocks of the open transcript, kept outside the rows so
// that a row scrolled out of the virtual list and back keeps its state.
// A block the user toggled keeps that state until the find query changes;
// until then it follows its default (closed, or open when it holds the
// find query).
import { SvelteMap } from "svelte/reactivity";

interface Toggle {
  open: boolean;
  query: string;
}

class Folds {
  private toggles = new SvelteMap<string, Toggle>();

  /** Whether a block is open: the user's toggle under this query, else the default. */
  isOpen(key: string, query: string, byDefault: boolean): boolean {
    const t = this.toggles.get(key);
    return t && t.query === query ? t.open : byDefault;
  }

  toggle(key: string, query: string, byDefault: boolean): void {
    this.toggles.set(key, { open: !this.isOpen(key, query, byDefault), query });
  }

  set(key: string, query: string, open: boolean): void {
    this.toggles.set(key, { open, query });
  }

  clear(): void {
    this.toggles.clear();
  }
}

export const folds = new Folds();

/** True while the user has text selected (a click then only ends the selection). */
export function hasTextSelection(): boolean {
  const sel = typeof window === "undefined" ? null : window.getSelection();
  return !!sel && !sel.isCollapsed && sel.toString().trim() !== "";
}
