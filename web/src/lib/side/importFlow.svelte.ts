// The import dialog's state: the provider, the chosen file, the running
// import with its progress, and the result.
import { importExport, type ImportCallbacks, type ImportProvider, type ImportStats } from "../api/side";

export interface Provider {
  id: ImportProvider;
  label: string;
  extensions: string[];
  hint: string;
}

export const PROVIDERS: Provider[] = [
  {
    id: "claude-ai",
    label: "Claude.ai",
    extensions: [".json", ".zip"],
    hint: "Upload conversations.json or the .zip from a Claude.ai data export.",
  },
  {
    id: "chatgpt",
    label: "ChatGPT",
    extensions: [".zip"],
    hint: "Upload the .zip from a ChatGPT data export.",
  },
];

export function providerOf(id: ImportProvider): Provider {
  return PROVIDERS.find((p) => p.id === id)!;
}

/** "Expected .json or .zip file" when the name has none of the extensions; null when it fits. */
export function extensionError(p: Provider, filename: string): string | null {
  const name = filename.toLowerCase();
  if (p.extensions.some((ext) => name.endsWith(ext))) return null;
  return `Expected ${p.extensions.join(" or ")} file`;
}

/** "{x.x} KB" under 1 MiB, else "{x.x} MB". */
export function fileSize(bytes: number): string {
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function conversations(n: number): string {
  return `${n} ${n === 1 ? "conversation" : "conversations"} processed`;
}

/** The running import's line: the index rebuild, the progress, or the start. */
export function progressText(progress: ImportStats | null, indexing: boolean): string {
  if (indexing) return "Rebuilding search index...";
  if (progress) return conversations(progress.imported + progress.updated + progress.skipped + progress.errors) + "...";
  return "Importing conversations...";
}

export type Runner = (provider: ImportProvider, file: File, cb: ImportCallbacks) => Promise<ImportStats>;

export class ImportFlow {
  provider = $state<ImportProvider>("claude-ai");
  file = $state.raw<File | null>(null);
  importing = $state(false);
  progress = $state.raw<ImportStats | null>(null);
  indexing = $state(false);
  result = $state.raw<ImportStats | null>(null);
  error = $state<string | null>(null);
  private run: Runner;

  constructor(run: Runner = importExport) {
    this.run = run;
  }

  get current(): Provider {
    return providerOf(this.provider);
  }

  setProvider(id: ImportProvider): void {
    if (this.importing || id === this.provider) return;
    this.provider = id;
    this.file = null;
    this.result = null;
    this.error = null;
  }

  /** Takes a chosen or dropped file, unless its extension does not fit the provider. */
  choose(file: File): boolean {
    if (this.importing) return false;
    const bad = extensionError(this.current, file.name);
    if (bad) {
      this.error = bad;
      return false;
    }
    this.file = file;
    this.result = null;
    this.error = null;
    return true;
  }

  clearFile(): void {
    if (this.importing) return;
    this.file = null;
    this.error = null;
  }

  /** "Import more": back to an empty form for the same provider. */
  reset(): void {
    if (this.importing) return;
    this.file = null;
    this.result = null;
    this.error = null;
  }

  /** Sends the file; answers the result, or null when it failed (the error says why). */
  async start(): Promise<ImportStats | null> {
    if (!this.file || this.importing) return null;
    this.importing = true;
    this.progress = null;
    this.indexing = false;
    this.error = null;
    this.result = null;
    try {
      const r = await this.run(this.provider, this.file, {
        onProgress: (p) => (this.progress = p),
        onIndexing: () => (this.indexing = true),
      });
      this.result = r;
      return r;
    } catch (e) {
      this.error = e instanceof Error && e.message ? e.message : "Import failed";
      return null;
    } finally {
      this.importing = false;
      this.indexing = false;
    }
  }
}
