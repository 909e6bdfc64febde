// State of the insights view: the controls, the stored insights, the running
// generations (each with its own request and abort handle) and the skill
// library. Survives leaving the view, so running tasks still land their
// results in the list.
import { ApiError, isAbort } from "../api/client";
import { insightsApi, type Insight, type InsightsApi, type LogLine, type SkillMeta, type SkillSave } from "../api/insights";
import { RANGE_VALUE, addDays, today } from "./labels";

export const MAX_TASK_LOG = 200;

export interface GenerationTask {
  clientId: string;
  type: string;
  dateFrom: string;
  dateTo: string;
  project: string;
  agent: string;
  status: "generating" | "error";
  phase: string;
  error: string;
  logs: LogLine[];
}

export interface InsightsDeps {
  api: Pick<InsightsApi, "listInsights" | "deleteInsight" | "generate">;
  newId: () => string;
  now: () => Date;
}

export class InsightsStore {
  dateFrom = $state("");
  dateTo = $state("");
  type = $state("daily_activity");
  rangeMode = $state(false);
  project = $state("");
  agent = $state("claude");
  items = $state.raw<Insight[]>([]);
  selectedId = $state<number | null>(null);
  selectedTaskId = $state<string | null>(null);
  loading = $state(false);
  promptText = $state("");
  tasks = $state<GenerationTask[]>([]);

  private loadCounter = 0;
  private aborts = new Map<string, AbortController>();

  constructor(private deps: InsightsDeps) {
    this.dateFrom = today(deps.now());
    this.dateTo = this.dateFrom;
  }

  /** The selector's value: a skill slug or the range entry. */
  get selectorValue(): string {
    return this.rangeMode ? RANGE_VALUE : this.type;
  }

  chooseType(value: string): void {
    if (value === RANGE_VALUE) {
      this.rangeMode = true;
      if (this.dateFrom === this.dateTo) this.dateTo = addDays(this.dateFrom, 6);
      return;
    }
    this.rangeMode = false;
    this.type = value;
    this.dateTo = this.dateFrom;
  }

  setDay(day: string): void {
    if (!day) return;
    this.dateFrom = day;
    this.dateTo = day;
  }

  setFrom(day: string): void {
    if (!day) return;
    this.dateFrom = day;
    if (day > this.dateTo) this.dateTo = day;
  }

  setTo(day: string): void {
    if (!day) return;
    this.dateTo = day;
    if (day < this.dateFrom) this.dateFrom = day;
  }

  /** The last `days` days up to today. */
  preset(days: number): void {
    const end = today(this.deps.now());
    this.dateFrom = addDays(end, -(days - 1));
    this.dateTo = end;
  }

  get running(): GenerationTask[] {
    return this.tasks.filter((t) => t.status === "generating");
  }

  get selectedInsight(): Insight | null {
    return this.items.find((i) => i.id === this.selectedId) ?? null;
  }

  get selectedTask(): GenerationTask | null {
    return this.tasks.find((t) => t.clientId === this.selectedTaskId) ?? null;
  }

  select(id: number): void {
    this.selectedId = id;
    this.selectedTaskId = null;
  }

  selectTask(clientId: string): void {
    this.selectedTaskId = clientId;
  }

  async load(): Promise<void> {
    const n = ++this.loadCounter;
    this.loading = true;
    try {
      const res = await this.deps.api.listInsights();
      if (n !== this.loadCounter) return;
      this.items = res.insights;
    } catch (e) {
      if (n !== this.loadCounter) return;
      console.error("loading insights failed", e);
      this.items = [];
    } finally {
      if (n === this.loadCounter) this.loading = false;
    }
    if (this.selectedId !== null && !this.items.some((i) => i.id === this.selectedId)) this.selectedId = null;
  }

  private task(clientId: string): GenerationTask | undefined {
    return this.tasks.find((t) => t.clientId === clientId);
  }

  private removeTask(clientId: string): void {
    this.tasks = this.tasks.filter((t) => t.clientId !== clientId);
    this.aborts.delete(clientId);
    if (this.selectedTaskId === clientId) this.selectedTaskId = null;
  }

  /** Starts a generation from a snapshot of the controls. */
  async generate(): Promise<void> {
    const t: GenerationTask = {
      clientId: this.deps.newId(),
      type: this.type,
      dateFrom: this.dateFrom,
      dateTo: this.dateTo,
      project: this.project,
      agent: this.agent,
      status: "generating",
      phase: "generating",
      error: "",
      logs: [],
    };
    this.tasks = [...this.tasks, t];
    const abort = new AbortController();
    this.aborts.set(t.clientId, abort);
    const body = {
      type: t.type,
      date_from: t.dateFrom,
      date_to: t.dateTo,
      ...(t.project ? { project: t.project } : {}),
      ...(this.promptText ? { prompt: this.promptText } : {}),
      agent: t.agent,
    };
    try {
      const insight = await this.deps.api.generate(
        body,
        {
          onStatus: (phase) => {
            const live = this.task(t.clientId);
            if (live) live.phase = phase;
          },
          onLog: (line) => {
            const live = this.task(t.clientId);
            if (!live) return;
            live.logs.push(line);
            if (live.logs.length > MAX_TASK_LOG) live.logs.splice(0, live.logs.length - MAX_TASK_LOG);
          },
        },
        abort.signal,
      );
      this.removeTask(t.clientId);
      if (this.project === t.project) {
        this.items = [insight, ...this.items.filter((i) => i.id !== insight.id)];
        this.select(insight.id);
      } else {
        await this.load();
      }
    } catch (e) {
      if (isAbort(e) || abort.signal.aborted) {
        this.removeTask(t.clientId);
        return;
      }
      const live = this.task(t.clientId);
      if (!live) return;
      live.status = "error";
      live.error = e instanceof Error && e.message ? e.message : "Generation failed";
      this.aborts.delete(t.clientId);
      this.selectedTaskId = t.clientId;
    }
  }

  cancel(clientId: string): void {
    this.aborts.get(clientId)?.abort();
  }

  dismiss(clientId: string): void {
    this.removeTask(clientId);
  }

  stopAll(): void {
    for (const t of this.running) this.cancel(t.clientId);
  }

  /** Deletes an insight; one already gone elsewhere (404) leaves the list too. */
  async deleteInsight(id: number): Promise<void> {
    try {
      await this.deps.api.deleteInsight(id);
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 404)) {
        console.error("deleting insight failed", e);
        return;
      }
    }
    this.items = this.items.filter((i) => i.id !== id);
    if (this.selectedId === id) this.selectedId = null;
  }
}

export interface SkillsDeps {
  api: Pick<InsightsApi, "listSkills" | "getSkill" | "saveSkill" | "deleteSkill" | "resetSkills">;
}

/** The skill library as the view and its editor see it. */
export class SkillsStore {
  templates = $state.raw<SkillMeta[]>([]);
  loading = $state(false);
  saving = $state(false);
  error = $state("");

  constructor(private deps: SkillsDeps) {}

  async load(): Promise<void> {
    this.loading = true;
    try {
      this.templates = (await this.deps.api.listSkills()).skills;
      this.error = "";
    } catch (e) {
      console.error("loading skills failed", e);
      this.templates = [];
      this.error = "Failed to load skills";
    } finally {
      this.loading = false;
    }
  }

  /** Validates and saves; answers the error text, "" on success. */
  async save(slug: string, body: SkillSave): Promise<string> {
    if (!slug.trim()) return "Slug is required";
    if (!body.name.trim()) return "Name is required";
    if (!body.instruction.trim()) return "Instruction is required";
    this.saving = true;
    try {
      const saved = await this.deps.api.saveSkill(slug, {
        ...body,
        ...(body.category ? {} : { category: undefined }),
      });
      const meta: SkillMeta = {
        slug: saved.slug,
        name: saved.name,
        description: saved.description,
        builtin: saved.builtin,
        ...(saved.category ? { category: saved.category } : {}),
      };
      const i = this.templates.findIndex((t) => t.slug === slug);
      this.templates = i >= 0 ? this.templates.map((t, k) => (k === i ? meta : t)) : [...this.templates, meta];
      return "";
    } catch (e) {
      return serverMessage(e) || "Failed to save skill";
    } finally {
      this.saving = false;
    }
  }

  async remove(slug: string): Promise<string> {
    try {
      await this.deps.api.deleteSkill(slug);
      this.templates = this.templates.filter((t) => t.slug !== slug);
      return "";
    } catch {
      return "Failed to delete skill";
    }
  }

  async reset(): Promise<string> {
    try {
      this.templates = (await this.deps.api.resetSkills()).skills;
      return "";
    } catch {
      return "Failed to reset defaults";
    }
  }
}

/** The "error" text of an API answer, if any. */
function serverMessage(e: unknown): string {
  if (!(e instanceof ApiError)) return "";
  try {
    return (JSON.parse(e.text) as { error?: string }).error ?? "";
  } catch {
    return e.text;
  }
}

export const insightsStore = new InsightsStore({
  api: insightsApi,
  newId: () => crypto.randomUUID(),
  now: () => new Date(),
});

export const skillsStore = new SkillsStore({ api: insightsApi });
