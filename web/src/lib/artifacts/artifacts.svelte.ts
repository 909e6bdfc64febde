// The artifacts page's state: the projects with their files, the open file's
// content, and which projects are expanded. Each load drops answers that a
// newer request has superseded.
import { artifactsApi, type ArtifactFile, type ArtifactProject, type ArtifactsApi } from "../api/artifacts";
import { failureText } from "./format";

export class ArtifactsStore {
  projects = $state.raw<ArtifactProject[]>([]);
  loading = $state(false);
  error = $state<string | null>(null);
  selectedFile = $state.raw<ArtifactFile | null>(null);
  fileContent = $state<string | null>(null);
  fileLoading = $state(false);
  fileError = $state<string | null>(null);
  /** The "dir" of every expanded project. */
  expandedProjects = $state.raw<ReadonlySet<string>>(new Set());
  private listSeq = 0;
  private fileSeq = 0;

  constructor(private readonly api: Pick<ArtifactsApi, "listArtifacts" | "getArtifactContent"> = artifactsApi) {}

  /** Loads the list; the first project opens when none is open. */
  async load(): Promise<void> {
    const seq = ++this.listSeq;
    this.loading = true;
    this.error = null;
    try {
      const answer = await this.api.listArtifacts();
      if (seq !== this.listSeq) return;
      this.projects = answer.projects ?? [];
      if (this.expandedProjects.size === 0 && this.projects.length) this.expandedProjects = new Set([this.projects[0].dir]);
    } catch (e) {
      if (seq !== this.listSeq) return;
      this.error = failureText(e, "Failed to load artifacts");
    } finally {
      if (seq === this.listSeq) this.loading = false;
    }
  }

  toggleProject(dir: string): void {
    const next = new Set(this.expandedProjects);
    if (!next.delete(dir)) next.add(dir);
    this.expandedProjects = next;
  }

  /** Opens a file and loads its content. */
  async selectFile(file: ArtifactFile): Promise<void> {
    const seq = ++this.fileSeq;
    this.selectedFile = file;
    this.fileContent = null;
    this.fileError = null;
    this.fileLoading = true;
    try {
      const text = await this.api.getArtifactContent(file.path);
      if (seq !== this.fileSeq) return;
      this.fileContent = text;
    } catch (e) {
      if (seq !== this.fileSeq) return;
      this.fileError = failureText(e, "Failed to load file content.");
    } finally {
      if (seq === this.fileSeq) this.fileLoading = false;
    }
  }
}

export const artifactsStore = new ArtifactsStore();
