import { describe, expect, it } from "vitest";
import { ApiError } from "../api/client";
import type { ActivityBucket } from "../api/types";
import { ActivityStore, bucketIndexFor, errorText } from "./activity.svelte";

const bucket = (start: string, end: string): ActivityBucket => ({
  start_time: start,
  end_time: end,
  user_count: 1,
  assistant_count: 1,
  first_ordinal: 0,
});

describe("bucketIndexFor", () => {
  const buckets = [
    bucket("2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z"),
    bucket("2025-01-01T11:00:00Z", "2025-01-01T12:00:00Z"),
  ];
  it.each([
    ["2025-01-01T10:30:00Z", 0],
    ["2025-01-01T11:00:00Z", 1],
    ["2025-01-01T12:00:00Z", 1],
    ["2025-01-01T09:59:59Z", -1],
    ["", -1],
    [null, -1],
  ])("%s → %s", (ts, want) => {
    expect(bucketIndexFor(buckets, ts)).toBe(want);
  });
});

describe("ActivityStore", () => {
  it("caches per session, reloads when stale, and shows the server's error text", async () => {
    let calls = 0;
    let fail = false;
    const store = new ActivityStore({
      api: {
        getSessionActivity: async () => {
          calls++;
          if (fail) throw new ApiError(500, '{"error":"counting messages: disk I/O error"}');
          return { buckets: [bucket("2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z")], interval_seconds: 3600, total_messages: 2 };
        },
      },
    });
    await store.load("s");
    await store.load("s");
    expect(calls).toBe(1);
    store.invalidate();
    await store.load("s");
    expect(calls).toBe(2);
    fail = true;
    await store.reload();
    expect(store.error).toBe("counting messages: disk I/O error");
    expect(errorText(new Error("boom"), "Failed to load activity")).toBe("Failed to load activity");
  });
});
