import { describe, expect, it } from "vitest";
import { ApiError } from "../api/client";
import { failureSentence } from "./failure";

describe("failureSentence", () => {
  it.each([
    [
      "the server's error text, not its JSON",
      new ApiError(500, '{"error":"internal error"}'),
      "Could not restore “x”: internal error. Try again.",
    ],
    [
      "a session that changed elsewhere",
      new ApiError(409, '{"error":"session not found or not in trash"}'),
      "Could not restore “x”: session not found or not in trash. It may have changed in another window; the list has been reloaded.",
    ],
    [
      "the access check's plain text",
      new ApiError(401, "Unauthorized"),
      "Could not restore “x”: Unauthorized. Check the auth token in Settings, then try again.",
    ],
    ["an answer without text", new ApiError(502, ""), "Could not restore “x”: the server answered 502. Try again."],
    [
      "no answer at all",
      new TypeError("Failed to fetch"),
      "Could not restore “x”: the server could not be reached. Check that Quorlant is still running, then try again.",
    ],
  ])("%s", (_name, err, want) => {
    expect(failureSentence("Could not restore “x”", err)).toBe(want);
  });
});
