// "Mod" is the Command key on a Mac and Ctrl elsewhere.
export const isMac: boolean =
  typeof navigator !== "undefined" && (navigator.platform ?? "").toUpperCase().includes("MAC");
export const MOD = isMac ? "Cmd" : "Ctrl";

/** Whether the page runs inside the desktop application's webview (its bridge object exists). */
export function inDesktopWebview(): boolean {
  return typeof window !== "undefined" && ("__TAURI_INTERNALS__" in window || "__TAURI__" in window);
}

/** Opens an external URL: in the desktop webview by navigating (the shell opens the browser), else in a new tab. */
export function openExternal(url: string): void {
  if (inDesktopWebview()) window.location.href = url;
  else window.open(url, "_blank", "noopener,noreferrer");
}
