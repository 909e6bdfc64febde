// Read endpoints of sessions: the list, one session, its children, a page
// of its transcript, its activity timeline, search inside it, and the
// full-text search over the archive. None writes to the store.
#include <nlohmann/json.hpp>

#include "store/json.h"
#include "store/store.h"
#include "server/message_page.h"
#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

using nlohmann::ordered_json;

}  // namespace

// Turns HTTP query strings and path ids into store reads and writes the results as JSON. Each
// handler checks its inputs in a fixed order and returns at the first failure, since parseIntParam
// and sessionIDParam have already answered the request when they yield nothing. Store failures go
// through writeStoreError with a label naming the operation. Numeric limits are clamped rather
// than refused, so a zero, negative or oversized limit still yields a page. The transcript page is
// streamed through MessagePageWriter, while every other answer is built whole and written with
// writeJSON.
void Server::handleListSessions(ResponseWriter& w, Request& r) {
  store::SessionFilter f;
  auto limit = parseIntParam(w, r, "limit");
  if (!limit) return;
  auto minMessages = parseIntParam(w, r, "min_messages");
  if (!minMessages) return;
  auto maxMessages = parseIntParam(w, r, "max_messages");
  if (!maxMessages) return;
  auto minUserMessages = parseIntParam(w, r, "min_user_messages");
  if (!minUserMessages) return;
  // Zero or negative means the default of 200, and anything over 500 is cut to 500, so limit=9999
  // asks for 500 rows.
  f.Limit = *limit <= 0 ? 200 : *limit > 500 ? 500 : static_cast<int>(*limit);
  f.MinMessages = clampToInt(*minMessages);
  f.MaxMessages = clampToInt(*maxMessages);
  f.MinUserMessages = clampToInt(*minUserMessages);

  f.Date = r.QueryValue("date");
  f.DateFrom = r.QueryValue("date_from");
  f.DateTo = r.QueryValue("date_to");
  // Each date's format is checked before the range, so a malformed date reports the format error
  // even when date_from is after date_to.
  for (const std::string* d : {&f.Date, &f.DateFrom, &f.DateTo}) {
    if (!d->empty() && !isValidDate(*d)) {
      writeError(w, 400, "invalid date format: use YYYY-MM-DD");
      return;
    }
  }
  // Both dates are valid YYYY-MM-DD here, so comparing the strings orders them as calendar days:
  // 2024-05-02 after 2024-05-01 is refused, and equal dates make a one-day range.
  if (!f.DateFrom.empty() && !f.DateTo.empty() && f.DateFrom > f.DateTo) {
    writeError(w, 400, "date_from must not be after date_to");
    return;
  }
  f.ActiveSince = r.QueryValue("active_since");
  if (!f.ActiveSince.empty() && !isValidTimestamp(f.ActiveSince)) {
    writeError(w, 400, "invalid active_since: use RFC3339 timestamp");
    return;
  }

  // One-shot sessions are left out unless include_one_shot is given, while children and automated
  // sessions follow their flags directly.
  f.ExcludeOneShot = !queryFlag(r, "include_one_shot");
  f.IncludeChildren = queryFlag(r, "include_children");
  f.ExcludeAutomated = queryFlag(r, "exclude_automated");
  f.Project = r.QueryValue("project");
  f.ExcludeProject = r.QueryValue("exclude_project");
  f.Machine = r.QueryValue("machine");
  f.Agent = r.QueryValue("agent");
  // The cursor is passed on unchecked; ListSessions decides whether it is valid, and a refusal
  // comes back through writeStoreError.
  f.Cursor = r.QueryValue("cursor");

  auto page = db->ListSessions(r.ctx, f);
  if (!page.ok()) return writeStoreError(w, page.error(), "list sessions");
  writeJSON(w, 200, ordered_json(*page));
}

void Server::handleGetSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto s = db->GetSession(r.ctx, *id);
  if (!s.ok()) return writeStoreError(w, s.error(), "get session");
  // The lookup succeeded but found nothing, which is a 404 rather than a store error.
  if (!*s) {
    writeError(w, 404, "session not found");
    return;
  }
  writeJSON(w, 200, ordered_json(**s));
}

void Server::handleGetChildSessions(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto children = db->GetChildSessions(r.ctx, *id);
  if (!children.ok()) return writeStoreError(w, children.error(), "get child sessions");
  // Starting from an empty array means a parent with no children, or an unknown id, answers []
  // rather than null or 404.
  ordered_json out = ordered_json::array();
  for (const store::Session& s : *children) out.push_back(s);
  writeJSON(w, 200, out);
}

void Server::handleGetMessages(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto limit = parseIntParam(w, r, "limit");
  if (!limit) return;
  // Default 100, ceiling 1000: limit=0 or -1 gives 100 rows, and limit=5000 gives 1000.
  const int n = *limit <= 0 ? 100 : *limit > 1000 ? 1000 : static_cast<int>(*limit);
  // Only the exact value desc reverses the order; DESC or any other text reads ascending.
  const bool ascending = r.QueryValue("direction") != "desc";
  // Without from, an ascending page starts at ordinal 0 and a descending one at the largest int,
  // so it begins with the last message; from is inclusive in both directions.
  int from = ascending ? 0 : 2147483647;
  // from is parsed only when present and only after limit, so a bad limit is reported before a bad
  // from.
  if (!r.QueryValue("from").empty()) {
    auto v = parseIntParam(w, r, "from");
    if (!v) return;
    from = clampToInt(*v);
  }
  // A page can hold many megabytes of tool output: it is written as it is
  // read rather than built whole.
  MessagePageWriter page(w);
  // Each message goes to the page writer as the store yields it, and Add's result is handed back
  // to the store from the callback.
  util::Error err = db->StreamMessages(r.ctx, *id, from, n, ascending,
                                       [&](const store::Message& m) { return page.Add(m); });
  // Fail reports the store error under the label get messages; Finish ends the page only when the
  // whole stream succeeded.
  if (err) return page.Fail(err, "get messages");
  page.Finish();
}

void Server::handleGetSessionActivity(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto activity = db->GetSessionActivity(r.ctx, *id);
  if (!activity.ok()) return writeStoreError(w, activity.error(), "get session activity");
  writeJSON(w, 200, ordered_json(*activity));
}

void Server::handleSearchSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  ordered_json out = ordered_json::object();
  out["ordinals"] = ordered_json::array();
  const std::string q = r.QueryValue("q");
  // An empty q answers an empty list without a store call, unlike the archive search, which
  // refuses an empty query.
  if (q.empty()) {
    writeJSON(w, 200, out);
    return;
  }
  auto ordinals = db->SearchSession(r.ctx, *id, q);
  if (!ordinals.ok()) return writeStoreError(w, ordinals.error(), "search session");
  for (int o : *ordinals) out["ordinals"].push_back(o);
  writeJSON(w, 200, out);
}

void Server::handleSearch(ResponseWriter& w, Request& r) {
  // Surrounding spaces are trimmed, so a query of only spaces counts as missing, and the trimmed
  // text is what the answer echoes.
  const std::string q(util::TrimSpace(r.QueryValue("q")));
  if (q.empty()) {
    writeError(w, 400, "query required");
    return;
  }
  auto limit = parseIntParam(w, r, "limit");
  if (!limit) return;
  auto cursor = parseIntParam(w, r, "cursor");
  if (!cursor) return;
  store::SearchFilter f;
  // Default 50, ceiling 500.
  f.Limit = *limit <= 0 ? 50 : *limit > 500 ? 500 : static_cast<int>(*limit);
  // An offset before the first hit would make "next" point back into the
  // page just answered.
  f.Cursor = *cursor < 0 ? 0 : clampToInt(*cursor);
  // Only the exact word recency selects that order; anything else, RECENCY included, sorts by
  // relevance.
  f.Sort = r.QueryValue("sort") == "recency" ? "recency" : "relevance";
  // Checked after the parameters, so a bad query or limit still gets its 400 on a store without a
  // full-text index.
  if (!db->HasFTS()) {
    writeError(w, 501, "search not available");
    return;
  }
  f.Query = q;
  f.Project = r.QueryValue("project");

  auto page = db->Search(r.ctx, f);
  // A query the full-text engine cannot parse is the client's mistake (400).
  if (!page.ok()) return writeStoreError(w, page.error(), "search");
  ordered_json out = ordered_json::object();
  out["query"] = q;
  out["results"] = ordered_json::array();
  for (const store::SearchResult& res : page->Results) out["results"].push_back(res);
  out["count"] = page->Results.size();
  // next carries the store's NextCursor, which the client sends back as cursor for the following
  // page.
  out["next"] = page->NextCursor;
  writeJSON(w, 200, out);
}

}  // namespace quorlant::server
