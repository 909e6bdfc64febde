// The insight and skill calls, and the reader of a generation's event stream.
import { ApiError, apiPath, json, noContent, request } from "./client";
import { readEventStream } from "./sse";

export interface Insight {
  id: number;
  type: string;
  date_from: string;
  date_to: string;
  project: string | null;
  agent: string;
  model: string | null;
  prompt?: string | null;
  content: string;
  created_at: string;
}

export interface SkillMeta {
  slug: string;
  name: string;
  description: string;
  builtin: boolean;
  category?: string;
}

export interface Skill extends SkillMeta {
  instruction: string;
}

export interface LogLine {
  stream: string;
  line: string;
}

export interface GenerateRequest {
  type: string;
  date_from: string;
  date_to: string;
  project?: string;
  prompt?: string;
  agent: string;
}

export interface PreviewRequest {
  type: string;
  date_from: string;
  date_to: string;
  project?: string;
  prompt?: string;
}

export interface SkillSave {
  name: string;
  description: string;
  builtin: boolean;
  category?: string;
  instruction: string;
}

const skillPath = (slug: string) => apiPath("skills", slug);

export const insightsApi = {
  listInsights: () => json<{ insights: Insight[] }>("GET", "/insights"),
  deleteInsight: (id: number) => noContent("DELETE", apiPath("insights", String(id))),
  listSkills: () => json<{ skills: SkillMeta[] }>("GET", "/skills"),
  getSkill: (slug: string) => json<Skill>("GET", skillPath(slug)),
  saveSkill: (slug: string, body: SkillSave) => json<Skill>("PUT", skillPath(slug), { body }),
  deleteSkill: (slug: string) => noContent("DELETE", skillPath(slug)),
  resetSkills: () => json<{ skills: SkillMeta[] }>("POST", apiPath("skills", "reset-defaults")),
  previewPrompt: (body: PreviewRequest) => json<{ prompt: string }>("POST", apiPath("skills", "preview"), { body }),
  generate: streamGenerate,
};

export type InsightsApi = typeof insightsApi;

export interface GenerateHandlers {
  onStatus: (phase: string) => void;
  onLog: (line: LogLine) => void;
}

function message(data: string): string {
  try {
    return (JSON.parse(data) as { message?: string }).message ?? data;
  } catch {
    return data;
  }
}

/**
 * Starts a generation and follows its stream; answers the new insight. An
 * abort surfaces as the fetch's AbortError; an "error" event as an Error
 * with the server's message.
 */
export async function streamGenerate(
  body: GenerateRequest,
  handlers: GenerateHandlers,
  signal?: AbortSignal,
): Promise<Insight> {
  let res: Response;
  try {
    res = await request("POST", apiPath("insights", "generate"), { body, signal });
  } catch (e) {
    if (e instanceof ApiError) throw new Error(`Generate request failed: ${e.status}`);
    throw e;
  }
  if (!res.body) throw new Error(`Generate request failed: ${res.status}`);
  let result: Insight | null = null;
  let failure: Error | null = null;
  await readEventStream(
    res.body,
    (ev) => {
      switch (ev.event) {
        case "status":
          try {
            handlers.onStatus((JSON.parse(ev.data) as { phase: string }).phase);
          } catch {
            // a malformed status is not worth failing the run for
          }
          return false;
        case "log":
          try {
            handlers.onLog(JSON.parse(ev.data) as LogLine);
          } catch {
            // likewise
          }
          return false;
        case "done":
          result = JSON.parse(ev.data) as Insight;
          return true;
        case "error":
          failure = new Error(message(ev.data));
          return true;
        default:
          return false;
      }
    },
    true,
  );
  if (failure) throw failure;
  if (result === null) throw new Error("Generate stream ended without done event");
  return result;
}
