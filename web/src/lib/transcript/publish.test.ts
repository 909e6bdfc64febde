import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/client";
import { PublishFlow, type PublishDeps } from "./publish.svelte";

const answer = { gist_id: "g1", gist_url: "https://gist/g1", view_url: "https://view/?raw", raw_url: "raw" };

function deps(over: Partial<PublishDeps> = {}): PublishDeps {
  return {
    getConfig: vi.fn(async () => ({ configured: true })),
    saveToken: vi.fn(async () => ({ success: true })),
    publish: vi.fn(async () => answer),
    ...over,
  };
}

describe("PublishFlow", () => {
  it("asks before publishing with a saved token", async () => {
    const d = deps();
    const f = new PublishFlow("s1", d);
    await f.open();
    expect(f.step).toEqual({ kind: "confirm" });
    expect(d.publish).not.toHaveBeenCalled();
    await f.publish();
    expect(d.publish).toHaveBeenCalledWith("s1");
    expect(f.step).toEqual({ kind: "done", viewUrl: answer.view_url, gistUrl: answer.gist_url });
  });

  it.each([
    ["not configured", async () => ({ configured: false })],
    ["config failed", async () => Promise.reject(new Error("down"))],
  ])("asks for a token when %s, then saves it trimmed and publishes", async (_name, getConfig) => {
    const d = deps({ getConfig });
    const f = new PublishFlow("s1", d);
    await f.open();
    expect(f.step).toEqual({ kind: "token" });
    await f.saveAndPublish("   ");
    expect(d.saveToken).not.toHaveBeenCalled();
    await f.saveAndPublish("  ghp_x ");
    expect(d.saveToken).toHaveBeenCalledWith("ghp_x");
    expect(f.step.kind).toBe("done");
  });

  it.each([
    [new ApiError(401, '{"error":"invalid GitHub token"}'), "invalid GitHub token"],
    [new ApiError(500, ""), "Failed to save token"],
  ])("shows a failed save and publishes nothing", async (err, want) => {
    const d = deps({ saveToken: async () => Promise.reject(err) });
    const f = new PublishFlow("s1", d);
    await f.saveAndPublish("tok");
    expect(f.step).toEqual({ kind: "error", message: want });
    expect(d.publish).not.toHaveBeenCalled();
  });

  it.each([
    [new ApiError(502, '{"error":"github API error: 500: boom"}'), "github API error: 500: boom"],
    [new ApiError(502, "plain text"), "plain text"],
    ["odd", "Publish failed"],
  ])("shows a failed publish, and Retry publishes again", async (err, want) => {
    const publish = vi.fn().mockRejectedValueOnce(err).mockResolvedValueOnce(answer);
    const f = new PublishFlow("s1", deps({ publish }));
    await f.publish();
    expect(f.step).toEqual({ kind: "error", message: want });
    await f.publish();
    expect(f.step.kind).toBe("done");
  });

  it.each([
    ["a refused token", { saveToken: vi.fn().mockRejectedValue(new ApiError(401, '{"error":"invalid GitHub token"}')) }],
    ["a token the server no longer has", { publish: vi.fn().mockRejectedValue(new ApiError(401, '{"error":"GitHub token not configured"}')) }],
  ] as [string, Partial<PublishDeps>][])("Retry after %s asks for a token instead of publishing", async (_name, over) => {
    const d = deps(over);
    const f = new PublishFlow("s1", d);
    await f.saveAndPublish("tok");
    expect(f.step.kind).toBe("error");
    const publishes = vi.mocked(d.publish).mock.calls.length;
    await f.retry();
    expect(f.step).toEqual({ kind: "token" });
    expect(vi.mocked(d.publish).mock.calls.length).toBe(publishes);
  });

  it("Retry after any other failure publishes again", async () => {
    const publish = vi.fn().mockRejectedValueOnce(new ApiError(502, '{"error":"github API error: 500: boom"}')).mockResolvedValueOnce(answer);
    const f = new PublishFlow("s1", deps({ publish }));
    await f.publish();
    await f.retry();
    expect(publish).toHaveBeenCalledTimes(2);
    expect(f.step.kind).toBe("done");
  });

  it("needs an open session", async () => {
    const d = deps();
    const f = new PublishFlow(null, d);
    await f.open();
    expect(f.step).toEqual({ kind: "error", message: "No session selected" });
    expect(d.getConfig).not.toHaveBeenCalled();
  });
});
