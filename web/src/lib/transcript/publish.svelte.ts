// The publish dialog's steps. A gist is public, so nothing is sent before
// the user confirmed a step that says so: with a saved token the dialog
// first asks, without one the token form is that step.
import { ApiError } from "../api/client";
import type { PublishAnswer } from "../api/types";

export type PublishStep =
  | { kind: "loading" }
  | { kind: "confirm" }
  | { kind: "token" }
  | { kind: "publishing" }
  | { kind: "done"; viewUrl: string; gistUrl: string }
  | { kind: "error"; message: string };

export interface PublishDeps {
  getConfig: () => Promise<{ configured: boolean }>;
  saveToken: (token: string) => Promise<unknown>;
  publish: (id: string) => Promise<PublishAnswer>;
}

export const PUBLIC_NOTICE =
  "This creates a public GitHub Gist: anyone with its link can read the whole session.";

// The server's {"error": ...} text when the failure carries one.
function message(e: unknown, fallback: string): string {
  if (e instanceof ApiError) {
    try {
      const parsed = JSON.parse(e.text) as { error?: unknown };
      if (typeof parsed.error === "string" && parsed.error) return parsed.error;
    } catch {
      // not JSON: the text itself
    }
    return e.text || fallback;
  }
  return (e instanceof Error && e.message) || fallback;
}

export class PublishFlow {
  step = $state<PublishStep>({ kind: "loading" });
  /**
   * The failure shown came from the token (refused when saved, or missing or
   * refused when publishing): "Retry" asks for a token again rather than
   * repeating what cannot work.
   */
  tokenFailed = $state(false);

  constructor(
    private readonly sessionId: string | null,
    private readonly deps: PublishDeps,
  ) {}

  /** On opening: asks to confirm when a token is saved, else for a token. */
  async open(): Promise<void> {
    if (!this.sessionId) {
      this.step = { kind: "error", message: "No session selected" };
      return;
    }
    try {
      const cfg = await this.deps.getConfig();
      this.step = cfg.configured ? { kind: "confirm" } : { kind: "token" };
    } catch {
      this.step = { kind: "token" };
    }
  }

  /** "Save & Publish": saves the trimmed token, then publishes. */
  async saveAndPublish(token: string): Promise<void> {
    const t = token.trim();
    if (!t) return;
    try {
      await this.deps.saveToken(t);
    } catch (e) {
      this.step = { kind: "error", message: message(e, "Failed to save token") };
      this.tokenFailed = true;
      return;
    }
    await this.publish();
  }

  /** Publishes the open session (also "Retry"). */
  async publish(): Promise<void> {
    if (!this.sessionId) {
      this.step = { kind: "error", message: "No session selected" };
      return;
    }
    this.step = { kind: "publishing" };
    try {
      const r = await this.deps.publish(this.sessionId);
      this.step = { kind: "done", viewUrl: r.view_url, gistUrl: r.gist_url };
    } catch (e) {
      this.step = { kind: "error", message: message(e, "Publish failed") };
      this.tokenFailed = e instanceof ApiError && e.status === 401;
    }
  }

  /** "Retry": back to the token form after a token failure, else publishes again. */
  async retry(): Promise<void> {
    if (this.tokenFailed) {
      this.tokenFailed = false;
      this.step = { kind: "token" };
      return;
    }
    await this.publish();
  }
}
