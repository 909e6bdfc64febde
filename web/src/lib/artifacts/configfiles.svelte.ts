// The configuration-files page's state: the listed files and the selected
// one, kept across a reload while its path is still listed.
import { artifactsApi, type ArtifactsApi, type ConfigFile } from "../api/artifacts";
import { failureText } from "./format";

export class ConfigFilesStore {
  files = $state.raw<ConfigFile[]>([]);
  loading = $state(false);
  error = $state<string | null>(null);
  selectedPath = $state<string | null>(null);
  private seq = 0;

  constructor(private readonly api: Pick<ArtifactsApi, "listConfigFiles"> = artifactsApi) {}

  get selected(): ConfigFile | null {
    return this.files.find((f) => f.path === this.selectedPath) ?? null;
  }

  async load(): Promise<void> {
    const seq = ++this.seq;
    this.loading = true;
    this.error = null;
    try {
      const answer = await this.api.listConfigFiles();
      if (seq !== this.seq) return;
      this.files = answer.files ?? [];
      if (this.selectedPath !== null && !this.files.some((f) => f.path === this.selectedPath)) this.selectedPath = null;
    } catch (e) {
      if (seq !== this.seq) return;
      this.error = failureText(e, "Failed to load config files");
    } finally {
      if (seq === this.seq) this.loading = false;
    }
  }

  select(path: string): void {
    this.selectedPath = path;
  }
}

export const configFilesStore = new ConfigFilesStore();
