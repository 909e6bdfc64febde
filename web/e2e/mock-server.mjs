#!/usr/bin/env node
// A stand-in for the quorlant server for browser tests without the real
// binary: it serves the built UI the way the server does (SPA fallback, base
// path with index rewriting, security headers) and answers the JSON API
// from a generated archive.
//
//   node e2e/mock-server.mjs [--port 0] [--host 127.0.0.1] [--base /archive]
//                            [--dist web/dist] [--sessions 1200] [--no-static]
//
// Prints "mock listening at http://host:port<base>" once ready.
import http from "node:http";
import { createReadStream, existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { makeArchive, KNOWN_PHRASE } from "./fixtures.mjs";
import { TranscriptStore, activity, viewerSessions } from "./transcripts.mjs";
import { analyticsAnswer } from "./mock-analytics.mjs";
import { mockArtifacts } from "./artifacts-fixture.mjs";

const here = dirname(fileURLToPath(import.meta.url));

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".webmanifest": "application/manifest+json",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

export function startMock({ port = 0, host = "127.0.0.1", base = "", dist = join(here, "..", "dist"), sessions = 1200, serveStatic = true, longMessages = undefined } = {}) {
  base = base.replace(/\/+$/, "");
  const now = Date.now();
  const state = {
    sessions: [...makeArchive(sessions, now), ...viewerSessions(now, longMessages)],
    transcripts: new TranscriptStore(),
    watchers: new Map(),
    pins: [],
    nextPinId: 1,
    starred: [],
    lastSync: new Date(now - 5 * 60_000).toISOString().replace(/\.\d+Z$/, "Z"),
    syncCount: 0,
    // Gist publishing: a saved token and the sessions published so far.
    githubToken: "",
    published: [],
  };
  const byId = () => new Map(state.sessions.map((s) => [s.id, s]));
  const artifacts = mockArtifacts("/home/dev/billing-service", "billing-service");

  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body) + "\n");
  };
  const noContent = (res) => {
    res.writeHead(204);
    res.end();
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      let data = "";
      req.on("data", (c) => (data += c));
      req.on("end", () => resolve(data));
    });

  const last = (s) => s.ended_at || s.started_at || s.created_at || "";
  const visible = (s) => !s.deleted_at;
  const isChild = (s) => s.relationship_type === "subagent" || s.relationship_type === "fork";
  const oneShot = (s) => s.user_message_count < 2 && !s.is_automated;

  // The filtered, sorted list per query, until the archive changes.
  let cache = new Map();
  let cacheVersion = -1;
  state.version = 0;
  function filtered(q) {
    if (cacheVersion !== state.version) {
      cache = new Map();
      cacheVersion = state.version;
    }
    const key = [...q.entries()].filter(([k]) => k !== "cursor" && k !== "limit").sort().join("&");
    if (!cache.has(key)) cache.set(key, filterUncached(q));
    return cache.get(key);
  }

  function filterUncached(q) {
    const includeChildren = q.get("include_children") === "true";
    const includeOneShot = q.get("include_one_shot") === "true";
    const list = (name) => (q.get(name) || "").split(",").filter(Boolean);
    const agents = list("agent");
    const machines = list("machine");
    const project = q.get("project") || "";
    const exclude = q.get("exclude_project") || "";
    const since = q.get("active_since") || "";
    const minUser = Number(q.get("min_user_messages") || 0);
    const minMsg = Number(q.get("min_messages") || 0);
    const maxMsg = Number(q.get("max_messages") || 0);
    const date = q.get("date") || "";
    const dateFrom = q.get("date_from") || "";
    const dateTo = q.get("date_to") || "";
    return state.sessions
      .filter(visible)
      .filter((s) => includeChildren || !isChild(s))
      .filter((s) => includeOneShot || !oneShot(s))
      .filter((s) => !project || s.project === project)
      .filter((s) => !exclude || s.project !== exclude)
      .filter((s) => agents.length === 0 || agents.includes(s.agent))
      .filter((s) => machines.length === 0 || machines.includes(s.machine))
      .filter((s) => !since || last(s) >= since)
      .filter((s) => !minUser || s.user_message_count >= minUser)
      .filter((s) => !minMsg || s.message_count >= minMsg)
      .filter((s) => !maxMsg || s.message_count <= maxMsg)
      .filter((s) => !date || (s.started_at || "").slice(0, 10) === date)
      .filter((s) => !dateFrom || (s.started_at || "").slice(0, 10) >= dateFrom)
      .filter((s) => !dateTo || (s.started_at || "").slice(0, 10) <= dateTo)
      .sort((a, b) => (last(a) < last(b) ? 1 : last(a) > last(b) ? -1 : a.id < b.id ? 1 : -1));
  }

  const encodeCursor = (o) => Buffer.from(JSON.stringify(o)).toString("base64url") + ".mock";
  const decodeCursor = (c) => {
    const [body, sig] = c.split(".");
    if (sig !== "mock") return null;
    try {
      return JSON.parse(Buffer.from(body, "base64url").toString());
    } catch {
      return null;
    }
  };

  function countBy(list, key) {
    const m = new Map();
    for (const s of list) m.set(s[key], (m.get(s[key]) || 0) + 1);
    return [...m.entries()].sort((a, b) => (a[0] < b[0] ? -1 : 1)).map(([name, session_count]) => ({ name, session_count }));
  }

  async function api(req, res, path, q) {
    const m = req.method;
    const seg = path.split("/").slice(1).map(decodeURIComponent); // after /api/v1
    const ids = byId();
    if (m === "GET" && path === "/version") return json(res, 200, { version: "0.1.0-mock", commit: process.env.MOCK_COMMIT || "unknown", build_date: "2025-01-15T23:30:00Z" });
    if (m === "GET" && path === "/sync/status") return json(res, 200, { last_sync: state.lastSync, stats: { total_sessions: state.sessions.length, synced: 0, skipped: state.sessions.length, failed: 0 } });
    if (m === "GET" && path === "/update/check") return json(res, 200, { update_available: false, current_version: "0.1.0-mock" });
    if (m === "GET" && path === "/account/status") return json(res, 200, { logged_in: false, session_status: "none" });
    if (m === "GET" && path === "/settings") return json(res, 200, { agent_dirs: {}, github_configured: false, terminal: { mode: "auto" }, host: "127.0.0.1", port: 0, remote_access: false });
    if (m === "GET" && ["/stats", "/projects", "/agents", "/machines"].includes(path)) {
      const include = q.get("include_one_shot") === "true";
      const base = state.sessions.filter(visible).filter((s) => !isChild(s)).filter((s) => include || !oneShot(s));
      if (path === "/stats")
        return json(res, 200, {
          session_count: base.length,
          message_count: base.reduce((n, s) => n + s.message_count, 0),
          project_count: new Set(base.map((s) => s.project)).size,
          machine_count: new Set(base.map((s) => s.machine)).size,
          earliest_session: base.length ? base.map((s) => s.started_at).sort()[0] : null,
        });
      if (path === "/projects") return json(res, 200, { projects: countBy(base, "project") });
      if (path === "/agents") return json(res, 200, { agents: countBy(base, "agent") });
      return json(res, 200, { machines: [...new Set(base.map((s) => s.machine))].sort() });
    }
    if (m === "GET" && path === "/sessions") {
      const limitRaw = q.get("limit") || "";
      if (limitRaw && !/^[+-]?\d+$/.test(limitRaw)) return json(res, 400, { error: "invalid limit parameter" });
      let limit = Number(limitRaw || 0);
      if (limit <= 0) limit = 200;
      if (limit > 500) limit = 500;
      const all = filtered(q);
      let offset = 0;
      let total = all.length;
      if (q.get("cursor")) {
        const c = decodeCursor(q.get("cursor"));
        if (!c) return json(res, 400, { error: "invalid cursor" });
        offset = c.o;
        total = c.t;
      }
      const page = all.slice(offset, offset + limit);
      const body = { sessions: page, total };
      if (offset + limit < all.length) body.next_cursor = encodeCursor({ o: offset + limit, t: total });
      return json(res, 200, body);
    }
    if (m === "GET" && path === "/starred") return json(res, 200, { session_ids: [...state.starred] });
    if (m === "POST" && path === "/starred/bulk") {
      let body;
      try {
        body = JSON.parse((await readBody(req)) || "null");
      } catch {
        return json(res, 400, { error: "invalid request body" });
      }
      for (const id of body?.session_ids ?? []) if (ids.has(id) && !state.starred.includes(id)) state.starred.unshift(id);
      return noContent(res);
    }
    if (m === "GET" && path === "/search") {
      const text = (q.get("q") || "").trim();
      if (!text) return json(res, 400, { error: "query required" });
      const needle = text.replace(/^"|"$/g, "").toLowerCase();
      const limit = Math.min(Math.max(Number(q.get("limit") || 50), 1), 500);
      const project = q.get("project") || "";
      let hits = state.sessions
        .filter(visible)
        .filter((s) => !project || s.project === project)
        .filter((s) => (s.first_message || "").toLowerCase().includes(needle) || (s.display_name || "").toLowerCase().includes(needle));
      if (q.get("sort") === "recency") hits = hits.sort((a, b) => (last(a) < last(b) ? 1 : -1));
      const results = hits.slice(0, limit).map((s) => {
        const msg = s.first_message || "";
        const at = msg.toLowerCase().indexOf(needle);
        const snippet = at === -1 ? msg : msg.slice(0, at) + "<mark>" + msg.slice(at, at + needle.length) + "</mark>" + msg.slice(at + needle.length);
        return { session_id: s.id, project: s.project, agent: s.agent, name: s.display_name || msg.slice(0, 80), ordinal: 0, session_ended_at: s.ended_at, snippet, rank: -1 };
      });
      return json(res, 200, { query: text, results, count: results.length, next: 0 });
    }
    if (m === "POST" && (path === "/sync" || path === "/resync")) {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      const total = 40;
      for (let done = 0; done <= total; done += 10) {
        res.write(`event: progress\ndata: ${JSON.stringify({ phase: "syncing", projects_total: 0, projects_done: 0, sessions_total: total, sessions_done: done, messages_indexed: done * 3 })}\n\n`);
        await new Promise((r) => setTimeout(r, 60));
      }
      state.syncCount++;
      state.lastSync = new Date().toISOString().replace(/\.\d+Z$/, "Z");
      res.end(`event: done\ndata: ${JSON.stringify({ total_sessions: total, synced: 2, skipped: total - 2, failed: 0 })}\n\n`);
      return;
    }
    if (seg[0] === "sessions" && seg.length >= 2) {
      const id = seg[1];
      const s = ids.get(id);
      const rest = seg.slice(2).join("/");
      if (m === "GET" && rest === "") return s && visible(s) ? json(res, 200, s) : json(res, 404, { error: "session not found" });
      if (m === "GET" && rest === "children") return json(res, 200, state.sessions.filter((x) => x.parent_session_id === id));
      if (m === "GET" && rest === "watch") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        res.flushHeaders();
        const t = setInterval(() => res.write(`event: heartbeat\ndata: ${new Date().toISOString()}\n\n`), 30_000);
        if (!state.watchers.has(id)) state.watchers.set(id, new Set());
        state.watchers.get(id).add(res);
        req.on("close", () => {
          clearInterval(t);
          state.watchers.get(id)?.delete(res);
        });
        return;
      }
      if (m === "GET" && rest === "messages") {
        const list = s ? state.transcripts.messages(s) : [];
        const int = (name) => {
          const v = q.get(name) || "";
          if (v && !/^[+-]?\d+$/.test(v)) return null;
          return Number(v || 0);
        };
        let limit = int("limit");
        const fromRaw = int("from");
        if (limit === null) return json(res, 400, { error: "invalid limit parameter" });
        if (fromRaw === null) return json(res, 400, { error: "invalid from parameter" });
        if (limit <= 0) limit = 100;
        if (limit > 1000) limit = 1000;
        const desc = q.get("direction") === "desc";
        const from = q.get("from") ? fromRaw : desc ? 2147483647 : 0;
        // Ordinals are dense from 0, so the list index is the ordinal.
        const page = desc
          ? list.slice(Math.max(0, Math.min(from, list.length - 1) - limit + 1), Math.min(from, list.length - 1) + 1).reverse()
          : list.slice(from, from + limit);
        return json(res, 200, { messages: page, count: page.length });
      }
      if (m === "GET" && rest === "activity") return json(res, 200, s ? activity(state.transcripts.messages(s)) : { buckets: [], interval_seconds: 0, total_messages: 0 });
      if (m === "GET" && rest === "search") {
        const text = q.get("q") || "";
        if (!text || !s) return json(res, 200, { ordinals: [] });
        const needle = text.toLowerCase();
        const hit = (x) => (x || "").toLowerCase().includes(needle);
        const ordinals = state.transcripts
          .messages(s)
          .filter((msg) => !msg.is_system && (hit(msg.content) || (msg.tool_calls || []).some((c) => hit(c.result_content))))
          .map((msg) => msg.ordinal);
        return json(res, 200, { ordinals });
      }
      if (m === "GET" && rest === "pins") {
        return json(res, 200, { pins: state.pins.filter((p) => p.session_id === id).map(({ id: pid, session_id, message_id, ordinal, note, created_at }) => ({ id: pid, session_id, message_id, ordinal, note, created_at })) });
      }
      if (seg[2] === "messages" && seg[4] === "pin" && seg.length === 5) {
        if (!/^[+-]?\d+$/.test(seg[3])) return json(res, 400, { error: "invalid message id" });
        const messageId = Number(seg[3]);
        if (m === "DELETE") {
          state.pins = state.pins.filter((p) => !(p.session_id === id && p.message_id === messageId));
          return noContent(res);
        }
        if (m === "POST") {
          const raw = await readBody(req);
          let note = null;
          try {
            note = raw ? (JSON.parse(raw)?.note ?? null) : null;
          } catch {
            return json(res, 400, { error: "invalid JSON body" });
          }
          const msg = s ? state.transcripts.messages(s).find((x) => x.id === messageId) : null;
          if (!msg) return json(res, 400, { error: "message does not belong to this session" });
          let pin = state.pins.find((p) => p.message_id === messageId);
          if (pin) pin.note = note;
          else {
            pin = { id: state.nextPinId++, session_id: id, message_id: messageId, ordinal: msg.ordinal, note, created_at: new Date().toISOString() };
            state.pins.unshift(pin);
          }
          res.writeHead(201, { "Content-Type": "application/json" });
          return res.end(JSON.stringify({ id: pin.id }) + "\n");
        }
      }
      if (m === "POST" && rest === "publish") {
        if (!state.githubToken) return json(res, 401, { error: "GitHub token not configured" });
        if (!s || !visible(s)) return json(res, 404, { error: "session not found" });
        state.published.push(id);
        const gist = "g" + state.published.length;
        const raw = `https://raw.example/mock/${gist}/raw/session.html`;
        return json(res, 200, { gist_id: gist, gist_url: `https://gist.example/${gist}`, view_url: `https://preview.example/?${raw}`, raw_url: raw, public: true });
      }
      if (["directory", "resume", "open", "export"].includes(rest)) return json(res, 501, { error: "not implemented" });
      if (m === "PATCH" && rest === "rename") {
        if (!s || !visible(s)) return json(res, 404, { error: "session not found" });
        let body;
        try {
          body = JSON.parse(await readBody(req));
        } catch {
          return json(res, 400, { error: "invalid JSON body" });
        }
        if (body?.display_name) s.display_name = body.display_name;
        else delete s.display_name;
        return json(res, 200, s);
      }
      if (m === "DELETE" && rest === "") {
        if (!s) return json(res, 404, { error: "session not found" });
        if (!s.deleted_at) s.deleted_at = new Date().toISOString();
        return noContent(res);
      }
      if (m === "POST" && rest === "restore") {
        if (!s || !s.deleted_at) return json(res, 404, { error: "session not found or not in trash" });
        delete s.deleted_at;
        return noContent(res);
      }
      if (m === "DELETE" && rest === "permanent") {
        if (!s || !s.deleted_at) return json(res, 409, { error: "session not found or not in trash" });
        state.sessions = state.sessions.filter((x) => x.id !== id);
        state.pins = state.pins.filter((p) => p.session_id !== id);
        return noContent(res);
      }
      if (m === "PUT" && rest === "star") {
        if (!s) return json(res, 404, { error: "session not found" });
        if (!state.starred.includes(id)) state.starred.unshift(id);
        return noContent(res);
      }
      if (m === "DELETE" && rest === "star") {
        state.starred = state.starred.filter((x) => x !== id);
        return noContent(res);
      }
    }
    if (m === "GET" && path.startsWith("/analytics/")) {
      const answer = analyticsAnswer(path.slice("/analytics/".length), q, state.sessions.filter(visible).filter((s) => !isChild(s)));
      if (answer) return json(res, answer[0], answer[1]);
    }
    if (m === "GET" && path === "/pins") {
      // The list across sessions carries the message and its session, as the server's does.
      const pins = state.pins.map((p) => {
        const s = ids.get(p.session_id);
        const msg = s ? state.transcripts.messages(s).find((x) => x.id === p.message_id) : null;
        return {
          ...p,
          content: msg?.content ?? "",
          role: msg?.role ?? "user",
          session_project: s?.project,
          session_agent: s?.agent,
          session_display_name: s?.display_name,
          session_first_message: s?.first_message,
        };
      });
      return json(res, 200, { pins });
    }
    if (m === "GET" && path === "/trash") {
      const trashed = state.sessions.filter((s) => s.deleted_at).sort((a, b) => (a.deleted_at < b.deleted_at ? 1 : -1));
      return json(res, 200, { sessions: trashed });
    }
    if (m === "DELETE" && path === "/trash") {
      const before = state.sessions.length;
      const gone = new Set(state.sessions.filter((s) => s.deleted_at).map((s) => s.id));
      state.sessions = state.sessions.filter((s) => !gone.has(s.id));
      state.pins = state.pins.filter((p) => !gone.has(p.session_id));
      return json(res, 200, { deleted: before - state.sessions.length });
    }
    if (m === "GET" && path === "/openers") return json(res, 501, { error: "not implemented" });
    if (m === "GET" && path === "/artifacts") return json(res, 200, { projects: artifacts.projects });
    if (m === "GET" && path === "/artifacts/content") {
      const text = artifacts.content(q.get("path") || "");
      if (text === undefined) return json(res, 403, { error: "path not within a known project" });
      if (text === null) return json(res, 404, { error: "file not found" });
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
      return res.end(text);
    }
    if (m === "GET" && path === "/config/files") return json(res, 200, { files: artifacts.configFiles });
    if (m === "GET" && path === "/config/github") return json(res, 200, { configured: state.githubToken !== "" });
    if (m === "POST" && path === "/config/github") {
      let body;
      try {
        body = JSON.parse(await readBody(req));
      } catch {
        return json(res, 400, { error: "invalid request body" });
      }
      const token = String(body?.token ?? "").trim();
      if (!token) return json(res, 400, { error: "token required" });
      if (token === "bad") return json(res, 401, { error: "invalid GitHub token" });
      state.githubToken = token;
      return json(res, 200, { success: true, username: "mock" });
    }
    return json(res, 404, { error: "not found" });
  }

  const policy = [
    "default-src 'self'",
    "script-src 'self'",
    "connect-src 'self'",
    "img-src 'self' data:",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
  ].join("; ");

  function serveIndex(res) {
    const file = join(dist, "index.html");
    if (!existsSync(file)) {
      res.writeHead(500, { "Content-Type": "text/plain" });
      return res.end("index.html not found");
    }
    let html = readFileSync(file, "utf8");
    if (base) {
      html = html.replaceAll('href="/', `href="${base}/`).replaceAll('src="/', `src="${base}/`);
      html = html.replace("<head>", `<head>\n    <base href="${base}/">`);
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(html);
  }

  function serveStaticFile(res, rel) {
    const file = normalize(join(dist, rel));
    if (!file.startsWith(normalize(dist)) || !existsSync(file) || !statSync(file).isFile()) return false;
    res.writeHead(200, { "Content-Type": MIME[extname(file)] || "application/octet-stream" });
    createReadStream(file).pipe(res);
    return true;
  }

  /**
   * Test hook, not part of the API: appends messages to a session and tells
   * its watchers, as the real server does after a sync.
   */
  function appendMessages(id, n) {
    const s = state.sessions.find((x) => x.id === id);
    if (!s) return null;
    s.message_count = state.transcripts.append(s, n);
    const last = state.transcripts.messages(s).at(-1);
    s.ended_at = last.timestamp;
    state.version++;
    for (const w of state.watchers.get(id) ?? []) w.write(`event: session_updated\ndata: ${id}\n\n`);
    return s.message_count;
  }

  const server = http.createServer(async (req, res) => {
    if (req.method !== "GET") state.version++;
    const url = new URL(req.url, "http://mock");
    if (req.method === "GET" && url.pathname === "/__mock/published") return json(res, 200, { ids: state.published });
    if (req.method === "POST" && url.pathname.startsWith("/__mock/append/")) {
      const count = appendMessages(decodeURIComponent(url.pathname.slice("/__mock/append/".length)), Number(url.searchParams.get("count") || 1));
      return count === null ? json(res, 404, { error: "session not found" }) : json(res, 200, { message_count: count });
    }
    let path = url.pathname;
    if (base) {
      if (path === base) {
        res.writeHead(301, { Location: base + "/" });
        return res.end();
      }
      if (!path.startsWith(base + "/")) {
        res.writeHead(404, { "Content-Type": "text/plain" });
        return res.end("404 page not found");
      }
      path = path.slice(base.length);
    }
    try {
      if (path.startsWith("/api/v1/")) {
        const raw = url.pathname.slice((base + "/api/v1").length);
        return await api(req, res, raw, url.searchParams);
      }
      if (!serveStatic) {
        res.writeHead(404);
        return res.end();
      }
      res.setHeader("Content-Security-Policy", policy);
      res.setHeader("X-Frame-Options", "DENY");
      const rel = decodeURIComponent(path.replace(/^\/+/, "")) || "index.html";
      if (rel === "index.html") return serveIndex(res);
      if (serveStaticFile(res, rel)) return;
      return serveIndex(res);
    } catch (e) {
      json(res, 500, { error: String(e) });
    }
  });

  return new Promise((resolve) => {
    server.listen(port, host, () => {
      const addr = server.address();
      const origin = `http://${host}:${addr.port}`;
      resolve({ server, url: origin + base, origin, state, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) });
    });
  });
}

export { KNOWN_PHRASE };

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => {
    const i = args.indexOf(name);
    return i === -1 ? dflt : args[i + 1];
  };
  const mock = await startMock({
    port: Number(opt("--port", process.env.MOCK_PORT || 0)),
    host: opt("--host", "127.0.0.1"),
    base: opt("--base", ""),
    dist: opt("--dist", join(here, "..", "dist")),
    sessions: Number(opt("--sessions", process.env.MOCK_SESSIONS || 1200)),
    serveStatic: !args.includes("--no-static"),
  });
  console.log(`mock listening at ${mock.url}`);
  const stop = () => mock.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
