// Analytics answers of the mock server, computed from its generated sessions
// in UTC: enough for the dashboard to draw every panel and follow filters.
// The real aggregation (time zones, percentiles, buckets) is the server's.

const day = (iso) => iso.slice(0, 10);

function between(from, to) {
  const out = [];
  for (let d = new Date(from + "T00:00:00Z"); d.toISOString().slice(0, 10) <= to; d.setUTCDate(d.getUTCDate() + 1)) {
    out.push(d.toISOString().slice(0, 10));
  }
  return out;
}

function level(v, max) {
  if (v <= 0) return 0;
  const share = v / max;
  return share <= 0.25 ? 1 : share <= 0.5 ? 2 : share <= 0.75 ? 3 : 4;
}

/** Answers GET /analytics/<name>; null when the name is unknown. */
export function analyticsAnswer(name, q, sessions) {
  const today = new Date().toISOString().slice(0, 10);
  const to = q.get("to") || today;
  const from = q.get("from") || to;
  if (!/^\d{4}-\d{2}-\d{2}$/.test(from) || !/^\d{4}-\d{2}-\d{2}$/.test(to)) return [400, { error: "invalid date format: use YYYY-MM-DD" }];
  if (from > to) return [400, { error: "from must not be after to" }];
  const project = q.get("project") || "";
  const agents = (q.get("agent") || "").split(",").filter(Boolean);
  const dow = q.get("dow");
  const hour = q.get("hour");
  const list = sessions.filter((s) => {
    const d = day(s.started_at);
    if (d < from || d > to) return false;
    if (project && name !== "projects" && s.project !== project) return false;
    if (agents.length && !agents.includes(s.agent)) return false;
    const t = new Date(s.started_at);
    if (dow !== null && (t.getUTCDay() + 6) % 7 !== Number(dow)) return false;
    if (hour !== null && t.getUTCHours() !== Number(hour)) return false;
    return true;
  });
  const msgs = list.reduce((n, s) => n + s.message_count, 0);
  const byDay = new Map();
  for (const s of list) {
    const e = byDay.get(day(s.started_at)) ?? { sessions: 0, messages: 0, user: 0 };
    e.sessions++;
    e.messages += s.message_count;
    e.user += s.user_message_count;
    byDay.set(day(s.started_at), e);
  }
  const byProject = new Map();
  for (const s of list) {
    const p = byProject.get(s.project) ?? { name: s.project, sessions: 0, messages: 0, agents: {} };
    p.sessions++;
    p.messages += s.message_count;
    p.agents[s.agent] = (p.agents[s.agent] || 0) + 1;
    byProject.set(s.project, p);
  }
  const overview = (n) => ({
    turn_cycle_sec: { p50: 8 + n, p90: 40 + n }, first_response_sec: { p50: 2.5, p90: 9 },
    msgs_per_active_min: 3.2, chars_per_active_min: 410, tool_calls_per_active_min: 1.4,
  });
  const agentNames = [...new Set(list.map((s) => s.agent))].sort();
  switch (name) {
    case "summary": {
      const counts = list.map((s) => s.message_count).sort((a, b) => a - b);
      const top = [...byProject.values()].sort((a, b) => b.messages - a.messages)[0];
      const agentsMap = {};
      for (const s of list) {
        const a = (agentsMap[s.agent] ??= { sessions: 0, messages: 0 });
        a.sessions++;
        a.messages += s.message_count;
      }
      return [200, {
        total_sessions: list.length, total_messages: msgs, active_projects: byProject.size, active_days: byDay.size,
        avg_messages: list.length ? msgs / list.length : 0, median_messages: counts[Math.floor(counts.length / 2)] ?? 0,
        p90_messages: counts[Math.floor(counts.length * 0.9)] ?? 0, concentration: top && msgs ? top.messages / msgs : 0,
        most_active_project: top?.name ?? "", agents: agentsMap,
      }];
    }
    case "activity": {
      const g = q.get("granularity") || "day";
      if (!["day", "week", "month"].includes(g)) return [400, { error: "invalid granularity: must be day, week, or month" }];
      const bucketOf = (date) => {
        if (g === "month") return date.slice(0, 8) + "01";
        if (g === "day") return date;
        const t = new Date(date + "T00:00:00Z");
        t.setUTCDate(t.getUTCDate() - ((t.getUTCDay() + 6) % 7));
        return t.toISOString().slice(0, 10);
      };
      const buckets = new Map();
      for (const date of between(from, to)) {
        const e = byDay.get(date) ?? { sessions: 0, messages: 0, user: 0 };
        const b = buckets.get(bucketOf(date)) ?? { date: bucketOf(date), sessions: 0, messages: 0, user_messages: 0, assistant_messages: 0, tool_calls: 0, thinking_messages: 0, by_agent: {} };
        b.sessions += e.sessions;
        b.messages += e.messages;
        b.user_messages += e.user;
        b.assistant_messages += e.messages - e.user;
        buckets.set(b.date, b);
      }
      const series = [...buckets.values()];
      return [200, { granularity: g, series }];
    }
    case "heatmap": {
      const metric = q.get("metric") || "messages";
      if (!["messages", "sessions"].includes(metric)) return [400, { error: "invalid metric: must be messages or sessions" }];
      const values = between(from, to).map((date) => [date, byDay.get(date)?.[metric] ?? 0]);
      const max = Math.max(1, ...values.map((v) => v[1]));
      return [200, { metric, entries: values.map(([date, value]) => ({ date, value, level: level(value, max) })), levels: {}, entries_from: from }];
    }
    case "projects":
      return [200, { projects: [...byProject.values()].map((p) => ({ ...p, avg_messages: p.messages / p.sessions, median_messages: p.messages / p.sessions })) }];
    case "hour-of-week": {
      const cells = [];
      for (let d = 0; d < 7; d++) for (let h = 0; h < 24; h++) cells.push({ day_of_week: d, hour: h, messages: 0 });
      for (const s of list) {
        const t = new Date(s.started_at);
        cells[((t.getUTCDay() + 6) % 7) * 24 + t.getUTCHours()].messages += s.message_count;
      }
      return [200, { cells }];
    }
    case "sessions": {
      const bucket = (labels, f) => labels.map(([label, lo, hi]) => ({ label, count: list.filter((s) => f(s) >= lo && f(s) <= hi).length }));
      return [200, {
        count: list.length,
        length_distribution: bucket([["1-5", 1, 5], ["6-15", 6, 15], ["16-30", 16, 30], ["31+", 31, Infinity]], (s) => s.message_count),
        duration_distribution: bucket([["<5m", 0, 5], ["5-30m", 5.0001, 30], ["30m+", 30.0001, Infinity]], (s) => (Date.parse(s.ended_at) - Date.parse(s.started_at)) / 60000),
        autonomy_distribution: bucket([["low", 0, 2], ["high", 3, Infinity]], (s) => s.user_message_count),
      }];
    }
    case "velocity":
      return [200, { overall: overview(0), by_agent: agentNames.map((a, i) => ({ label: a, sessions: list.filter((s) => s.agent === a).length, overview: overview(i) })), by_complexity: [] }];
    case "tools": {
      const cats = [["Read", 5], ["Bash", 3], ["Edit", 2]].map(([category, k]) => ({ category, count: list.length * k }));
      const total = cats.reduce((n, c) => n + c.count, 0);
      return [200, {
        total_calls: total,
        by_category: total ? cats.map((c) => ({ ...c, pct: Math.round((c.count / total) * 1000) / 10 })) : [],
        by_agent: agentNames.map((a) => ({ agent: a, total: list.filter((s) => s.agent === a).length * 10, categories: [] })),
        trend: [],
      }];
    }
    case "top-sessions": {
      const metric = q.get("metric") || "messages";
      if (!["messages", "duration"].includes(metric)) return [400, { error: "invalid metric: must be messages or duration" }];
      const dur = (s) => (Date.parse(s.ended_at) - Date.parse(s.started_at)) / 60000;
      const sorted = [...list].sort((a, b) => (metric === "messages" ? b.message_count - a.message_count : dur(b) - dur(a)));
      return [200, { metric, sessions: sorted.slice(0, 10).map((s) => ({ id: s.id, first_message: s.first_message, project: s.project, message_count: s.message_count, output_tokens: 0, duration_min: dur(s) })) }];
    }
    default:
      return null;
  }
}
