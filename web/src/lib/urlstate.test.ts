import { describe, expect, it } from "vitest";
import { apiParams, defaultFilters, filtersFromParams, hasActiveFilters, toggleListValue, urlParams } from "./filters";
import { buildUrl, mergeSticky, parseLocation, stickyFrom } from "./routing";

describe("parseLocation", () => {
  it.each([
    ["root", "/", "", "", { route: "sessions", sessionId: null }],
    ["a route", "/insights", "", "", { route: "insights", sessionId: null }],
    ["unknown first segment", "/nope/x", "", "", { route: "sessions", sessionId: null }],
    ["session", "/sessions/abc", "", "", { route: "sessions", sessionId: "abc" }],
    ["encoded session", "/sessions/codex%3Aa%2Fb", "", "", { route: "sessions", sessionId: "codex:a/b" }],
    ["bad escape kept raw", "/sessions/%E0%A4%A", "", "", { route: "sessions", sessionId: "%E0%A4%A" }],
    ["under a base path", "/archive/sessions/x", "", "/archive", { route: "sessions", sessionId: "x" }],
    ["base path root", "/archive", "", "/archive", { route: "sessions", sessionId: null }],
    ["base path route", "/archive/trash", "", "/archive", { route: "trash", sessionId: null }],
    ["base path prefix of another word", "/archived/trash", "", "/archive", { route: "sessions", sessionId: null }],
    ["double slashes", "//pinned//", "", "", { route: "pinned", sessionId: null }],
  ])("%s", (_name, path, search, base, want) => {
    const st = parseLocation(path, search, base);
    expect({ route: st.route, sessionId: st.sessionId }).toEqual(want);
  });

  it("reads the query, first value wins", () => {
    expect(parseLocation("/sessions", "?project=a&project=b&desktop=1", "").params).toEqual({ project: "a", desktop: "1" });
  });
});

describe("buildUrl and sticky parameters", () => {
  it.each([
    ["route", "", "insights", null, {}, "/insights"],
    ["route with params", "", "sessions", null, { project: "a b", agent: "claude,codex" }, "/sessions?project=a+b&agent=claude%2Ccodex"],
    ["session id encoded as one segment", "", "sessions", "x/../../trash", {}, "/sessions/x%2F..%2F..%2Ftrash"],
    ["under a base path", "/archive", "sessions", "codex:1", { desktop: "1" }, "/archive/sessions/codex%3A1?desktop=1"],
  ] as const)("%s", (_name, base, route, id, params, want) => {
    expect(buildUrl(base, route, id, { ...params })).toBe(want);
  });

  it("round-trips a session ID through build and parse", () => {
    for (const id of ["plain", "codex:rollout-2025", "a/b?c#d", "x/../../trash", "ünï cødé", "%41"]) {
      const url = new URL(buildUrl("/base", "sessions", id, {}), "http://h");
      expect(parseLocation(url.pathname, url.search, "/base").sessionId).toBe(id);
    }
  });

  it("keeps desktop across navigation and lets a navigation replace it", () => {
    const sticky = stickyFrom({ desktop: "1", project: "p" });
    expect(sticky).toEqual({ desktop: "1" });
    expect(mergeSticky(sticky, { project: "q" })).toEqual({ desktop: "1", project: "q" });
    expect(mergeSticky(sticky, { desktop: "2" })).toEqual({ desktop: "2" });
    expect(buildUrl("", "insights", null, mergeSticky(sticky, {}))).toBe("/insights?desktop=1");
  });
});

describe("filters and URL parameters", () => {
  it("round-trips every filter through the URL", () => {
    const f = {
      ...defaultFilters(),
      project: "proj",
      machine: "m1,m2",
      agent: "claude",
      date: "2025-01-02",
      dateFrom: "2025-01-01",
      dateTo: "2025-01-31",
      recentlyActive: true,
      hideUnknownProject: true,
      minMessages: 3,
      maxMessages: 50,
      minUserMessages: 2,
      includeOneShot: true,
    };
    expect(urlParams(f)).toEqual({
      project: "proj", machine: "m1,m2", agent: "claude", date: "2025-01-02", date_from: "2025-01-01",
      date_to: "2025-01-31", active_since: "true", exclude_project: "unknown", min_messages: "3",
      max_messages: "50", min_user_messages: "2", include_one_shot: "true",
    });
    expect(filtersFromParams(urlParams(f))).toEqual(f);
    expect(urlParams(defaultFilters())).toEqual({});
  });

  it.each([
    ["bad numbers read as 0", { min_messages: "abc", max_messages: "-4", min_user_messages: "2x" }, { minMessages: 0, maxMessages: 0, minUserMessages: 0 }],
    ["hiding unknown drops a project of unknown", { project: "unknown", exclude_project: "unknown" }, { project: "", hideUnknownProject: true }],
    ["flags only for exact text", { active_since: "1", include_one_shot: "TRUE" }, { recentlyActive: false, includeOneShot: false }],
    ["other exclude values ignored", { exclude_project: "foo" }, { hideUnknownProject: false }],
  ])("%s", (_name, params, want) => {
    expect(filtersFromParams(params)).toMatchObject(want);
  });

  it("builds the list query", () => {
    const now = Date.parse("2025-03-20T12:00:00Z");
    expect(apiParams(defaultFilters(), now)).toEqual({ include_children: "true" });
    expect(
      apiParams({ ...defaultFilters(), project: "p", hideUnknownProject: true, recentlyActive: true, minUserMessages: 5, includeOneShot: true }, now),
    ).toEqual({
      project: "p", exclude_project: "unknown", active_since: "2025-03-19T12:00:00.000Z",
      min_user_messages: "5", include_one_shot: "true", include_children: "true",
    });
    // a project filter of "unknown" wins over hiding it
    expect(apiParams({ ...defaultFilters(), project: "unknown", hideUnknownProject: true }, now)).not.toHaveProperty("exclude_project");
  });

  it("counts active filters without the project", () => {
    expect(hasActiveFilters({ ...defaultFilters(), project: "p" })).toBe(false);
    expect(hasActiveFilters({ ...defaultFilters(), minUserMessages: 2 })).toBe(true);
    expect(hasActiveFilters({ ...defaultFilters(), agent: "codex" })).toBe(true);
  });

  it.each([
    ["", "a", "a"],
    ["a", "b", "a,b"],
    ["a,b", "a", "b"],
    ["a,b,c", "b", "a,c"],
  ])("toggleListValue(%j, %j)", (list, v, want) => {
    expect(toggleListValue(list, v)).toBe(want);
  });
});
