// Failed calls as sentences a person can act on: what failed, the server's
// reason (its {"error"} text, never the raw answer), and what to do next.
import { ApiError, serverReason } from "../api/client";

/** The reason of a failure, as a phrase without a trailing period. */
export function failureReason(e: unknown): string {
  if (e instanceof ApiError) {
    const text = serverReason(e.text).trim().replace(/\.$/, "");
    return text || `the server answered ${e.status}`;
  }
  // fetch rejects with a TypeError when no answer arrived at all
  if (e instanceof TypeError) return "the server could not be reached";
  if (e instanceof Error && e.message) return e.message.replace(/\.$/, "");
  return "something went wrong";
}

/** Whether the record changed elsewhere (absent, or no longer where it was). */
export function isStale(e: unknown): boolean {
  return e instanceof ApiError && (e.status === 404 || e.status === 409);
}

/** "{lead}: {reason}. {advice}" */
export function failureSentence(lead: string, e: unknown): string {
  let advice = "Try again.";
  if (e instanceof ApiError && (e.status === 401 || e.status === 403)) {
    advice = "Check the auth token in Settings, then try again.";
  } else if (isStale(e)) {
    advice = "It may have changed in another window; the list has been reloaded.";
  } else if (e instanceof TypeError) {
    advice = "Check that Quorlant is still running, then try again.";
  }
  return `${lead}: ${failureReason(e)}. ${advice}`;
}
