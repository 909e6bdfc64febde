// The few operations of the mounted transcript list that other parts of the
// UI call (the keyboard handler, the header, the find bar). The list
// installs them while it is mounted.

export interface TranscriptNav {
  /** Scrolls to the item holding an ordinal (loading older pages first) and selects it. */
  scrollToOrdinal(ordinal: number): Promise<void>;
  /** Moves the selection by one item in shown order and scrolls to it. */
  move(step: 1 | -1): void;
}

let nav: TranscriptNav | null = null;

export function setTranscriptNav(n: TranscriptNav | null): void {
  nav = n;
}

export function transcriptNav(): TranscriptNav | null {
  return nav;
}
