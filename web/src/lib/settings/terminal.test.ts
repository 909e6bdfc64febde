import { describe, expect, it } from "vitest";
import { followLoaded, terminalBody, terminalChanged, terminalForm } from "./terminal";

describe("terminal form", () => {
  it("is unchanged right after loading what the server answered", () => {
    for (const t of [{ mode: "auto" }, { mode: "custom", custom_bin: "/usr/bin/kitty", custom_args: "-e {cmd}" }]) {
      expect(terminalChanged(terminalForm(t), terminalForm(t))).toBe(false);
    }
    const loaded = terminalForm({ mode: "auto" });
    expect(terminalChanged({ ...loaded, mode: "clipboard" }, loaded)).toBe(true);
    expect(terminalChanged({ ...loaded, custom_args: "x" }, loaded)).toBe(true);
  });

  it.each([
    [{ mode: "custom", custom_bin: " /usr/bin/kitty ", custom_args: "-- bash -c {cmd}" }, { mode: "custom", custom_bin: "/usr/bin/kitty", custom_args: "-- bash -c {cmd}" }],
    [{ mode: "auto", custom_bin: "", custom_args: "" }, { mode: "auto" }],
    [{ mode: "custom", custom_bin: "wezterm", custom_args: "   " }, { mode: "custom", custom_bin: "wezterm" }],
  ])("sends %j as %j", (form, body) => {
    expect(terminalBody(form)).toEqual(body);
  });
});

describe("followLoaded", () => {
  const auto = terminalForm({ mode: "auto" });
  const kitty = terminalForm({ mode: "custom", custom_bin: "kitty", custom_args: "-e {cmd}" });
  const typing = { mode: "custom", custom_bin: "/usr/bin/wezterm", custom_args: "" };
  it.each([
    // a late answer of the first load must not wipe what the user typed meanwhile
    ["typed fields stay when the same setting is read again", typing, auto, auto, typing],
    ["typed fields stay when the setting changed elsewhere", typing, auto, kitty, typing],
    ["an untouched form shows the new setting", auto, auto, kitty, kitty],
  ])("%s", (_name, form, before, after, want) => {
    expect(followLoaded(form, before, after)).toEqual(want);
  });
});
