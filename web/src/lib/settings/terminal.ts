// The terminal form of the settings page: when it differs from what the
// server holds, and the body that saves it.
import type { TerminalSettings } from "../api/types";

export interface TerminalForm {
  mode: string;
  custom_bin: string;
  custom_args: string;
}

/** The form's values for the server's terminal setting. */
export function terminalForm(t: TerminalSettings): TerminalForm {
  return { mode: t.mode || "auto", custom_bin: t.custom_bin ?? "", custom_args: t.custom_args ?? "" };
}

export function terminalChanged(shown: TerminalForm, loaded: TerminalForm): boolean {
  return (
    shown.mode !== loaded.mode || shown.custom_bin !== loaded.custom_bin || shown.custom_args !== loaded.custom_args
  );
}

/** The saved setting: the mode, and each custom field only when it holds something. */
export function terminalBody(form: TerminalForm): TerminalSettings {
  const body: TerminalSettings = { mode: form.mode };
  if (form.custom_bin.trim()) body.custom_bin = form.custom_bin.trim();
  if (form.custom_args.trim()) body.custom_args = form.custom_args.trim();
  return body;
}

/**
 * The form after the server's setting was read again: what the user typed
 * stays; a form the user has not touched shows the new setting.
 */
export function followLoaded(form: TerminalForm, before: TerminalForm, after: TerminalForm): TerminalForm {
  return terminalChanged(form, before) ? form : { ...after };
}
