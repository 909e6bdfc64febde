// Whether the page was built from another commit than the server runs.
// Commits may be abbreviated to different lengths, so a prefix is a match.
export function versionMismatch(uiCommit: string, serverCommit: string): boolean {
  if (!uiCommit || !serverCommit || uiCommit === "unknown" || serverCommit === "unknown") return false;
  if (uiCommit === serverCommit) return false;
  if (uiCommit.length === serverCommit.length) return true;
  const [shorter, longer] = uiCommit.length < serverCommit.length ? [uiCommit, serverCommit] : [serverCommit, uiCommit];
  return !longer.startsWith(shorter);
}
