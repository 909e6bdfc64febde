/*
 * Runs one search request against the full-text index and the sessions table and turns it into a
 * page of results. Page picks relevance or recency order, each of which yields the Hit list from
 * the first result up to offset + limit + 1, then reads snippets and displayed fields only for the
 * hits from the offset on. Relevance scans the matches into a TopSessions sized to the wanted
 * count and adds name matches only when the content hits fall short. Recency either gathers all
 * matches at once or walks sessions newest first, probing each with BestOfSession, and gathers
 * after all when an unguided walk exceeds its budget. The optional statement slots are prepared by
 * Ready on first use and reset on reuse, and rank_ is shared with the SQL rank function through a
 * bound pointer, each scan setting its threshold to infinity before stepping.
 */
#include "db/search_run.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "db/search.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// julianday of the end time, falling back to the start time; with both null, julianday('') gives
// NULL, which OptDouble turns into nullopt and CompareEnded sorts last. Callers alias the sessions
// table as s.
const char* const kEndedSQL = "julianday(COALESCE(s.ended_at, s.started_at, ''))";

// The project condition (bound as ?2) when the search has one, and the
// recency order of sessions s.
std::string ProjectAndRecencyOrder(const std::string& project) {
  // The ?2 condition matches the binding callers make only when the project is set; the id
  // tiebreak makes the order total, so sessions with the same end time come in one fixed order.
  return std::string(project.empty() ? "" : " AND s.project = ?2") + " ORDER BY " + kEndedSQL +
         " DESC, s.id ASC";
}

// Newest end first, an unreadable end after every readable one.
int CompareEnded(const std::optional<double>& a, const std::optional<double>& b) {
  // Exactly one side readable: that side comes first, e.g. a = 2460432.5 and b = nullopt give -1.
  if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
  // Both unreadable, or equal: a tie left to the caller's next key, the session id in both sorts
  // that use this.
  if (!a || *a == *b) return 0;
  // The larger julianday is the later end, so it sorts first (-1).
  return *a > *b ? -1 : 1;
}

// A NULL column becomes nullopt rather than a number, keeping an unreadable end apart from every
// real date.
std::optional<double> OptDouble(const Stmt& st, int col) {
  if (st.IsNull(col)) return std::nullopt;
  return st.Double(col);
}

}  // namespace

// The sql callback runs only when the slot is empty, so each statement's text is built once per
// run.
Result<Stmt*> SearchRun::Ready(std::optional<Stmt>& slot, const std::function<std::string()>& sql) {
  if (!slot) {
    Result<Stmt> st = conn_.Prepare(sql());
    // A failed prepare returns before emplace, leaving the slot empty so a later call tries again.
    if (!st.ok()) return st.error();
    slot.emplace(std::move(*st));
  } else {
    // A statement already stepped must be reset before it is rebound and stepped afresh.
    slot->Reset();
  }
  // The pointer aims into the slot, so it stays valid while the SearchRun lives and the slot is
  // not re-emplaced.
  return &*slot;
}

Result<bool> SearchRun::Visible(const std::string& session_id) {
  // Both true and false answers are cached, so a session costs at most one query per run however
  // many of its messages match.
  if (auto it = visible_.find(session_id); it != visible_.end()) return it->second;
  Result<Stmt*> st = Ready(visible_st_, [&] {
    std::string sql = "SELECT 1 FROM sessions WHERE id = ?1 AND deleted_at IS NULL";
    if (!req_.project.empty()) sql += " AND project = ?2";
    return sql;
  });
  if (!st.ok()) return st.error();
  (*st)->BindText(1, session_id);
  if (!req_.project.empty()) (*st)->BindText(2, req_.project);
  // A row means the session exists, is not soft-deleted and, when filtered, belongs to the
  // project.
  Result<bool> row = (*st)->Step();
  if (!row.ok()) return row.error();
  visible_.emplace(session_id, *row);
  return *row;
}

Result<std::optional<std::pair<std::string, int64_t>>> SearchRun::Searchable(int64_t rowid) {
  // Answered from the partial index alone: the message row, spread over the
  // file with its content, is never read.
  Result<Stmt*> st = Ready(searchable_, [] {
    return "SELECT e.session_id, e.ordinal FROM messages e INDEXED BY idx_messages_searchable "
           "WHERE e.id = ?1 AND " +
           SearchableMessageSQL("e.");
  });
  if (!st.ok()) return st.error();
  (*st)->BindInt(1, rowid);
  Result<bool> row = (*st)->Step();
  if (!row.ok()) return row.error();
  // No row: the id is absent from the partial index, so the message is not searchable or does not
  // exist.
  if (!*row) return std::optional<std::pair<std::string, int64_t>>();
  return std::optional(std::make_pair((*st)->Text(0), (*st)->Int(1)));
}

Error SearchRun::ScanMatches(TopSessions& top) {
  // An infinite threshold lets the rank function score every row until top holds enough sessions
  // to give a real bound.
  rank_.threshold = std::numeric_limits<double>::infinity();
  Result<Stmt*> st = Ready(scan_, [&] {
    return std::string("SELECT rowid, ") + kRankFunction +
           "(messages_fts, ?1) FROM messages_fts WHERE messages_fts MATCH ?2";
  });
  if (!st.ok()) return st.error();
  (*st)->BindPointer(1, &rank_, kRankStateType).BindText(2, req_.query);
  for (;;) {
    Result<bool> row = (*st)->Step();
    if (!row.ok()) return row.error();
    if (!*row) return Error();
    // A NULL rank is a row the rank function left unscored because it could not beat the
    // threshold.
    if ((*st)->IsNull(1)) continue;
    const double rank = (*st)->Double(1);
    // Lower rank is better; testing it before Searchable and Visible spares their lookups for rows
    // that cannot enter top.
    if (rank > top.Threshold()) continue;
    Result<std::optional<std::pair<std::string, int64_t>>> msg = Searchable((*st)->Int(0));
    if (!msg.ok()) return msg.error();
    if (!*msg) continue;
    // Sessions soft-deleted or outside the project are dropped here, after the message is known to
    // be searchable.
    Result<bool> visible = Visible((*msg)->first);
    if (!visible.ok()) return visible.error();
    if (!*visible) continue;
    top.Offer((*msg)->first, rank, (*msg)->second, (*st)->Int(0));
    // The tightened threshold reaches the rank function at once, since it reads rank_ through the
    // bound pointer.
    rank_.threshold = top.Threshold();
  }
}

// The session's message ids as ranges to ask the index for: runs of ids
// with gaps of at most kMergeGap ids between them (a live session's
// messages interleave with another's when both are written at once; the few
// foreign ids a merged range covers are skipped by their session).
static std::vector<std::pair<int64_t, int64_t>> IdRanges(std::vector<int64_t> ids) {
  // Ids this close share a range: sorted ids 1, 2, 3, 70, 200 give (1,3), (70,70), (200,200),
  // since 70 - 3 = 67 exceeds 64.
  constexpr int64_t kMergeGap = 64;
  // Sorting makes each range's back its current maximum; duplicates merge at a gap of 0, and no
  // ids give no ranges.
  std::sort(ids.begin(), ids.end());
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t id : ids) {
    if (!ranges.empty() && id - ranges.back().second <= kMergeGap) {
      ranges.back().second = id;
    } else {
      ranges.emplace_back(id, id);
    }
  }
  return ranges;
}

Result<std::optional<BestMessage>> SearchRun::BestOfSession(const std::string& session_id) {
  // Every message id of the session, searchable or not; the ranges built from them bound the index
  // queries.
  Result<Stmt*> ids =
      Ready(bounds_, [] { return std::string("SELECT id FROM messages WHERE session_id = ?1"); });
  if (!ids.ok()) return ids.error();
  (*ids)->BindText(1, session_id);
  std::vector<int64_t> own;
  for (;;) {
    Result<bool> row = (*ids)->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    own.push_back((*ids)->Int(0));
  }

  std::optional<BestMessage> best;
  // One prepared statement serves every range: Ready resets it and the bounds are bound again each
  // time.
  for (auto [lo, hi] : IdRanges(std::move(own))) {
    Result<Stmt*> st = Ready(range_, [&] {
      return std::string("SELECT rowid, ") + kRankFunction +
             "(messages_fts, ?1) FROM messages_fts WHERE "
             "messages_fts MATCH ?2 AND rowid BETWEEN ?3 AND ?4";
    });
    if (!st.ok()) return st.error();
    (*st)->BindPointer(1, &rank_, kRankStateType).BindText(2, req_.query);
    (*st)->BindInt(3, lo).BindInt(4, hi);
    for (;;) {
      Result<bool> r = (*st)->Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      // The ordinal is unknown until Searchable answers, so it starts at 0.
      const BestMessage m{(*st)->Double(1), 0, (*st)->Int(0)};
      // A rank worse than the best so far cannot win, so its Searchable lookup is skipped; an
      // equal rank still goes on for Better to settle.
      if (best && m.rank > best->rank) continue;
      Result<std::optional<std::pair<std::string, int64_t>>> msg = Searchable(m.rowid);
      if (!msg.ok()) return msg.error();
      // Merged ranges cover other sessions' ids, and non-searchable messages have no row in the
      // index; both are dropped here.
      if (!*msg || (*msg)->first != session_id) continue;
      const BestMessage cand{m.rank, (*msg)->second, m.rowid};
      // The first candidate is always kept; later ones replace it only when Better prefers them.
      if (!best || Better(cand, *best)) {
        best = cand;
      }
    }
  }
  // nullopt when no searchable message of the session matches, which sends WalkSessions on to the
  // name test.
  return best;
}

Result<bool> SearchRun::MatchesByName(const std::string& session_id) {
  Result<Stmt*> st = Ready(by_name_, [] {
    // The pattern, with backslash as its escape, is tried on both name fields; the EXISTS keeps
    // out sessions without a searchable message, as AddNameHits does.
    return "SELECT 1 FROM sessions s WHERE s.id = ?1 AND (s.display_name LIKE "
           "?2 ESCAPE '\\' OR "
           "s.first_message LIKE ?2 ESCAPE '\\') AND EXISTS (SELECT 1 FROM "
           "messages mx WHERE "
           "mx.session_id = s.id AND " +
           SearchableMessageSQL("mx.") + ")";
  });
  if (!st.ok()) return st.error();
  (*st)->BindText(1, session_id).BindText(2, req_.pattern);
  // Step's true means a row came back: the session matches by name and has a searchable message.
  return (*st)->Step();
}

Error SearchRun::AddNameHits(const std::unordered_set<std::string>& except, size_t until,
                             std::vector<Hit>* out) {
  // Prepared anew on each call rather than kept in a slot; the recency order keeps name hits
  // newest first.
  std::string sql = std::string("SELECT s.id, ") + kEndedSQL +
                    " FROM sessions s WHERE (s.display_name LIKE ?1 ESCAPE '\\' OR "
                    "s.first_message LIKE ?1 ESCAPE '\\') AND s.deleted_at IS NULL AND "
                    "EXISTS ("
                    "SELECT 1 FROM messages mx WHERE mx.session_id = s.id AND " +
                    SearchableMessageSQL("mx.") + ")" + ProjectAndRecencyOrder(req_.project);
  Result<Stmt> st = conn_.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindText(1, req_.pattern);
  if (!req_.project.empty()) st->BindText(2, req_.project);
  // until counts every hit in out, those already there included; SIZE_MAX takes them all.
  while (out->size() < until) {
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    // Sessions that already hold a content hit are skipped, so each session appears once.
    if (except.contains(st->Text(0))) continue;
    Hit h;
    h.session_id = st->Text(0);
    h.by_name = true;
    h.ended = OptDouble(*st, 1);
    out->push_back(std::move(h));
  }
  return Error();
}

Error SearchRun::LoadTieBreakers(Hit* h) {
  Result<Stmt*> st = Ready(tie_, [&] {
    // instr gives the 1-based position of the plain text in the lowered content, and 0 when it is
    // absent.
    return std::string("SELECT instr(lower(m.content), lower(?2)), ") + kEndedSQL +
           " FROM messages m JOIN sessions s ON s.id = m.session_id "
           "WHERE m.id = ?1";
  });
  if (!st.ok()) return st.error();
  (*st)->BindInt(1, h->best.rowid).BindText(2, req_.plain);
  Result<bool> row = (*st)->Step();
  if (!row.ok()) return row.error();
  // No row leaves match_pos at 0 and ended unset.
  if (*row) {
    h->match_pos = (*st)->Int(0);
    h->ended = OptDouble(**st, 1);
  }
  return Error();
}

Error SearchRun::LoadEnded(Hit* h) {
  Result<Stmt*> st = Ready(ended_, [&] {
    return std::string("SELECT ") + kEndedSQL + " FROM sessions s WHERE s.id = ?1";
  });
  if (!st.ok()) return st.error();
  (*st)->BindText(1, h->session_id);
  Result<bool> row = (*st)->Step();
  if (!row.ok()) return row.error();
  if (*row) h->ended = OptDouble(**st, 0);
  return Error();
}

Result<std::vector<SearchRun::Hit>> SearchRun::ByRelevance() {
  // Counted from the first hit: offset 20 and limit 10 give 31.
  const size_t want = wanted();
  TopSessions top(want);
  if (Error err = ScanMatches(top)) return err;
  std::vector<HeldSession> held = top.Take();
  // Fewer than wanted held means none was ever let go: every session with a
  // content match is here, and the name matches come after them.
  const bool all_content = held.size() < want;

  std::vector<Hit> hits;
  // Consecutive held entries of equal rank form a group, and groups are taken whole while the page
  // is short, so a group straddling the cut is ordered before the resize trims it. Example: want 3
  // and ranks -5, -3, -3, -3 give a singleton, then three sorted together, 4 hits cut to 3.
  for (size_t i = 0; i < held.size() && hits.size() < want;) {
    size_t j = i + 1;
    while (j < held.size() && held[j].best.rank == held[i].best.rank) ++j;
    const size_t first = hits.size();
    for (size_t g = i; g < j; ++g) {
      Hit h;
      h.session_id = held[g].session_id;
      h.best = held[g].best;
      hits.push_back(std::move(h));
    }
    // A lone session needs no tie-breakers, so their queries are spared.
    if (j - i > 1) {
      for (size_t g = first; g < hits.size(); ++g) {
        if (Error err = LoadTieBreakers(&hits[g])) return err;
      }
      std::sort(hits.begin() + static_cast<ptrdiff_t>(first), hits.end(),
                [](const Hit& a, const Hit& b) {
                  // Earlier position of the text first, then the newest end, then the session id.
                  if (a.match_pos != b.match_pos) return a.match_pos < b.match_pos;
                  if (int c = CompareEnded(a.ended, b.ended)) return c < 0;
                  return a.session_id < b.session_id;
                });
    }
    i = j;
  }
  if (hits.size() > want) hits.resize(want);
  // Name hits come after every content hit, and only when those did not fill the page.
  if (all_content && hits.size() < want) {
    std::unordered_set<std::string> content;
    for (const HeldSession& h : held) content.insert(h.session_id);
    if (Error err = AddNameHits(content, want, &hits)) return err;
  }
  return hits;
}

Error SearchRun::GatherMatches(TopSessions& all) {
  // Every match is wanted, so the tests run inside one statement rather
  // than one statement per row.
  std::string sql =
      std::string("SELECT messages_fts.rowid, e.session_id, e.ordinal, ") + kRankFunction +
      "(messages_fts, ?1) FROM messages_fts JOIN messages e INDEXED BY "
      "idx_messages_searchable ON e.id = messages_fts.rowid JOIN sessions s ON "
      "s.id = e.session_id WHERE messages_fts MATCH ?2 AND s.deleted_at IS NULL AND " +
      SearchableMessageSQL("e.");
  // The project is ?3 here, since the rank state and the query take ?1 and ?2.
  if (!req_.project.empty()) sql += " AND s.project = ?3";
  Result<Stmt> st = conn_.Prepare(sql);
  if (!st.ok()) return st.error();
  // Every row is scored: with all matches wanted, none may be skipped.
  rank_.threshold = std::numeric_limits<double>::infinity();
  st->BindPointer(1, &rank_, kRankStateType).BindText(2, req_.query);
  if (!req_.project.empty()) st->BindText(3, req_.project);
  for (;;) {
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) return Error();
    // Columns are 0 the message id, 1 the session, 2 the ordinal, 3 the rank.
    all.Offer(st->Text(1), st->Double(3), st->Int(2), st->Int(0));
  }
}

Result<std::vector<SearchRun::Hit>> SearchRun::GatherAll() {
  TopSessions all(0);
  if (Error err = GatherMatches(all)) return err;
  std::vector<HeldSession> held = all.Take();
  if (static_cast<int64_t>(held.size()) > tuning_.few_sessions) {
    // Many sessions match: walking them newest first with their best
    // messages at hand stops at the page.
    std::unordered_map<std::string, BestMessage> best;
    for (HeldSession& h : held) best.emplace(std::move(h.session_id), h.best);
    Result<std::optional<std::vector<Hit>>> walked = WalkSessions(&best);
    if (!walked.ok()) return walked.error();
    // With gathered given, WalkSessions never returns nullopt, because its budget check applies
    // only without it, so the dereference holds.
    return std::move(**walked);
  }
  std::vector<Hit> hits;
  std::unordered_set<std::string> content;
  for (HeldSession& h : held) {
    Hit hit;
    hit.session_id = std::move(h.session_id);
    hit.best = h.best;
    // One end-time query per held session, at most few_sessions of them on this path.
    if (Error err = LoadEnded(&hit)) return err;
    content.insert(hit.session_id);
    hits.push_back(std::move(hit));
  }
  // Every name hit is added, and the whole list is then sorted by end time.
  if (Error err = AddNameHits(content, SIZE_MAX, &hits)) return err;
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (int c = CompareEnded(a.ended, b.ended)) return c < 0;
    return a.session_id < b.session_id;
  });
  // Content and name hits are mixed here, newest first, then cut to the wanted count.
  if (hits.size() > wanted()) hits.resize(wanted());
  return hits;
}

Result<std::optional<std::vector<SearchRun::Hit>>> SearchRun::WalkSessions(
    const std::unordered_map<std::string, BestMessage>* gathered) {
  // The name test is cheap inside one statement; the sessions it selects
  // still need a searchable message (MatchesByName).
  std::string sql = std::string("SELECT s.id, ") + kEndedSQL +
                    ", s.display_name LIKE ?1 ESCAPE '\\' OR s.first_message LIKE ?1 ESCAPE "
                    "'\\' FROM sessions s WHERE s.deleted_at IS NULL" +
                    ProjectAndRecencyOrder(req_.project);
  // Every live session in scope is a candidate, newest first; column 2 is the cheap LIKE test on
  // the names.
  Result<Stmt> st = conn_.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindText(1, req_.pattern);
  if (!req_.project.empty()) st->BindText(2, req_.project);
  // BestOfSession's range queries then score every row.
  rank_.threshold = std::numeric_limits<double>::infinity();
  std::vector<Hit> hits;
  // Offset 0 and limit 50 give wanted 51 and a budget of 51 * 4 + 2000 = 2204 sessions.
  const int64_t budget = static_cast<int64_t>(wanted()) * 4 + tuning_.walk_slack;
  while (hits.size() < wanted()) {
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    // walked_ keeps counting across walks for the benchmarks; only an unguided walk gives up,
    // returning nullopt so the caller gathers instead.
    if (++walked_ > budget && gathered == nullptr) return std::optional<std::vector<Hit>>();
    Hit h;
    h.session_id = st->Text(0);
    h.ended = OptDouble(*st, 1);
    std::optional<BestMessage> best;
    // A session missing from gathered has no content hit and goes on to the name test.
    if (gathered != nullptr) {
      if (auto it = gathered->find(h.session_id); it != gathered->end()) best = it->second;
    } else {
      Result<std::optional<BestMessage>> probed = BestOfSession(h.session_id);
      if (!probed.ok()) return probed.error();
      best = *probed;
    }
    if (best) {
      h.best = *best;
    } else {
      // The SQL's name test rules out most sessions before MatchesByName checks for a searchable
      // message.
      if (!st->Bool(2)) continue;
      Result<bool> by_name = MatchesByName(h.session_id);
      if (!by_name.ok()) return by_name.error();
      if (!*by_name) continue;
      h.by_name = true;
    }
    hits.push_back(std::move(h));
  }
  return std::optional(std::move(hits));
}

Result<std::vector<SearchRun::Hit>> SearchRun::ByRecency() {
  Result<Stmt> count =
      conn_.Prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2");
  if (!count.ok()) return count.error();
  count->BindText(1, req_.query).BindInt(2, tuning_.gather_all_matches + 1);
  int64_t matches = 0;
  for (;;) {
    Result<bool> row = count->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    ++matches;
  }
  // A walk starts a statement per session: too dear for a prefix query.
  if (matches <= tuning_.gather_all_matches || CostlyToStart()) return GatherAll();
  Result<std::optional<std::vector<Hit>>> walked = WalkSessions(nullptr);
  if (!walked.ok()) return walked.error();
  // A finished walk is the answer; nullopt means its budget ran out, so the gathered way runs
  // after all.
  if (*walked) return std::move(**walked);
  return GatherAll();
}

// A prefix query expands into every indexed word it covers each time a
// statement starts on it, so for those one pass over the matches beats a
// statement per row. Only the time depends on this guess, not the answer.
bool SearchRun::CostlyToStart() const { return req_.query.find('*') != std::string::npos; }

Result<std::unordered_map<int64_t, std::string>> SearchRun::Snippets(
    const std::vector<int64_t>& rowids) {
  std::unordered_map<int64_t, std::string> out;
  if (rowids.empty()) return out;
  const char* const kSnippet = "snippet(messages_fts, 0, '<mark>', '</mark>', '...', 32)";
  if (CostlyToStart()) {
    // The ids are integers rendered by to_string, so the list is spliced into the SQL text.
    std::string ids;
    for (int64_t id : rowids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // "+rowid" keeps the list from becoming one index lookup per id.
    Result<Stmt> st =
        conn_.Prepare(std::string("SELECT rowid, ") + kSnippet +
                      " FROM messages_fts WHERE messages_fts MATCH ?1 AND +rowid IN (" + ids + ")");
    if (!st.ok()) return st.error();
    st->BindText(1, req_.query);
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      // An id with no row gets no snippet, which Page turns into an empty one.
      if (!*row) return out;
      out[st->Int(0)] = st->Text(1);
    }
  }
  Result<Stmt> st = conn_.Prepare(std::string("SELECT ") + kSnippet +
                                  " FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = ?2");
  if (!st.ok()) return st.error();
  for (int64_t id : rowids) {
    // Resetting on each iteration lets the one prepared statement serve every id.
    st->Reset();
    st->BindText(1, req_.query).BindInt(2, id);
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    if (*row) out[id] = st->Text(0);
  }
  return out;
}

Result<store::SearchResult> SearchRun::Display(const Hit& h, const std::string& snippet) {
  Result<Stmt> st = conn_.Prepare(
      "SELECT s.project, s.agent, COALESCE(s.display_name, s.first_message, ''), "
      "COALESCE(s.ended_at, s.started_at, ''), "
      "CASE WHEN s.display_name LIKE ?2 ESCAPE '\\' THEN s.display_name "
      "WHEN s.first_message LIKE ?2 ESCAPE '\\' THEN s.first_message "
      "ELSE COALESCE(s.display_name, s.first_message, '') END "
      "FROM sessions s WHERE s.id = ?1");
  if (!st.ok()) return st.error();
  // For a name hit, the CASE yields the field that matched the pattern, the display name before
  // the first message.
  st->BindText(1, h.session_id).BindText(2, req_.pattern);
  Result<bool> row = st->Step();
  if (!row.ok()) return row.error();
  store::SearchResult r;
  r.SessionID = h.session_id;
  // With no session row, only the id, ordinal and rank are filled.
  if (*row) {
    r.Project = st->Text(0);
    r.Agent = st->Text(1);
    r.Name = st->Text(2);
    r.SessionEndedAt = st->Text(3);
    r.Snippet = h.by_name ? st->Text(4) : snippet;
  }
  // Name hits carry ordinal -1 and rank 0 in place of a message's.
  r.Ordinal = h.by_name ? -1 : static_cast<int>(h.best.ordinal);
  r.Rank = h.by_name ? 0.0 : h.best.rank;
  return r;
}

Result<std::vector<store::SearchResult>> SearchRun::Page() {
  Result<std::vector<Hit>> hits = req_.recency ? ByRecency() : ByRelevance();
  if (!hits.ok()) return hits.error();
  // An offset past the end of the hits gives an empty page instead of indexing out of range.
  const size_t from = std::min(hits->size(), static_cast<size_t>(req_.offset));
  std::vector<int64_t> rowids;
  for (size_t i = from; i < hits->size(); ++i) {
    // Only content hits from the offset on need a snippet; name hits show a name field instead.
    if (!(*hits)[i].by_name) rowids.push_back((*hits)[i].best.rowid);
  }
  Result<std::unordered_map<int64_t, std::string>> snippets = Snippets(rowids);
  if (!snippets.ok()) return snippets.error();
  std::vector<store::SearchResult> page;
  for (size_t i = from; i < hits->size(); ++i) {
    const Hit& h = (*hits)[i];
    auto it = snippets->find(h.best.rowid);
    Result<store::SearchResult> r =
        Display(h, h.by_name || it == snippets->end() ? std::string() : it->second);
    if (!r.ok()) return r.error();
    page.push_back(std::move(*r));
  }
  return page;
}

}  // namespace quorlant::db
