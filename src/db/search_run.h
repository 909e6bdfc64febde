// One archive-wide search on one connection (package db, not its API).
//
// The page is the same as one statement that ranks every matching message,
// keeps each session's best, adds the sessions found by name and sorts them
// all would answer; the work is kept near the size of the page instead:
//  - relevance order gathers the sessions that can still reach the page
//    while it walks the matches (TopSessions), scoring a row only when its
//    best possible rank can still count (quorlant_rank's threshold), and
//    settles ties with their tie-breakers only where a tie group reaches
//    into the page;
//  - recency order walks the sessions newest first and asks the index
//    whether each has a match, stopping when the page is full; a query with
//    few matches gathers them all instead, which is cheaper than walking;
//  - snippets and the displayed fields are read for the page's rows only.
//
// The caller runs it inside one read transaction, so every statement sees
// the same archive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/search_rank.h"
#include "db/search_top.h"
#include "db/sqlite.h"
#include "store/records.h"
#include "util/result.h"

namespace quorlant::db {

struct SearchRequest {
  std::string query;    // the FTS5 query
  std::string plain;    // the text without enclosing quotes (for positions)
  std::string pattern;  // LIKE pattern of plain, for the name matches
  std::string project;  // "" for all projects
  bool recency = false;
  int64_t offset = 0;
  int64_t limit = 0;
};

// Where recency order switches between its two ways; tests move them to
// take each way on a small archive.
struct SearchTuning {
  // A query matching at most this many messages gathers them all; past it,
  // walking the sessions newest first finds a page sooner.
  int64_t gather_all_matches = 2000;
  // Sessions a walk visits beyond four times the page before it concludes
  // that the matches are too scattered for walking and gathers them all.
  int64_t walk_slack = 2000;
  // Gathered matches in more sessions than this are put in order by walking
  // the sessions; fewer are sorted on their own.
  int64_t few_sessions = 500;
};

class SearchRun {
 public:
  SearchRun(Conn& conn, SearchRequest req, SearchTuning tuning = SearchTuning())
      : conn_(conn), req_(std::move(req)), tuning_(tuning) {}

  // The hits from the offset on: at most limit + 1 of them, so the caller
  // knows whether a further page exists.
  util::Result<std::vector<store::SearchResult>> Page();

  // Counters for the benchmarks: rows scored and rows passed over by the
  // rank threshold, sessions walked.
  const RankState& rank_state() const { return rank_; }
  int64_t sessions_walked() const { return walked_; }

 private:
  struct Hit {
    std::string session_id;
    bool by_name = false;
    BestMessage best;
    int64_t match_pos = 0;
    std::optional<double> ended;  // julianday of the end time; null when unreadable
  };

  size_t wanted() const { return static_cast<size_t>(req_.offset + req_.limit + 1); }

  util::Result<std::vector<Hit>> ByRelevance();
  util::Result<std::vector<Hit>> ByRecency();
  // Sessions newest first until the page is full. With gathered, the best
  // messages come from it; without, each session's are asked of the index,
  // and the walk gives up (nullopt) past its budget.
  util::Result<std::optional<std::vector<Hit>>> WalkSessions(
      const std::unordered_map<std::string, BestMessage>* gathered);
  util::Result<std::vector<Hit>> GatherAll();

  // Offers the eligible matching rows to top, skipping unscored the rows
  // that can no longer reach its first places.
  util::Error ScanMatches(TopSessions& top);
  // Offers every eligible matching row to all.
  util::Error GatherMatches(TopSessions& all);
  // The session's best eligible matching message, if any.
  util::Result<std::optional<BestMessage>> BestOfSession(const std::string& session_id);
  // Session and ordinal of a message that search may return (not a system
  // or harness-written message); nullopt otherwise.
  util::Result<std::optional<std::pair<std::string, int64_t>>> Searchable(int64_t rowid);
  util::Result<bool> Visible(const std::string& session_id);
  util::Result<bool> MatchesByName(const std::string& session_id);
  // Sessions found by name, newest first, skipping those in `except`, until
  // `out` holds `until` hits.
  util::Error AddNameHits(const std::unordered_set<std::string>& except, size_t until,
                          std::vector<Hit>* out);
  util::Error LoadTieBreakers(Hit* h);
  util::Error LoadEnded(Hit* h);
  bool CostlyToStart() const;
  // Snippets of the given matching messages, by message id.
  util::Result<std::unordered_map<int64_t, std::string>> Snippets(
      const std::vector<int64_t>& rowids);
  // The displayed fields of a hit; snippet is a content hit's.
  util::Result<store::SearchResult> Display(const Hit& h, const std::string& snippet);

  // The statement in slot, prepared on first use and reset for a new run.
  util::Result<Stmt*> Ready(std::optional<Stmt>& slot, const std::function<std::string()>& sql);

  Conn& conn_;
  const SearchRequest req_;
  const SearchTuning tuning_;
  RankState rank_;
  std::unordered_map<std::string, bool> visible_;
  int64_t walked_ = 0;
  std::optional<Stmt> scan_, range_, searchable_, visible_st_, by_name_, bounds_, tie_, ended_;
};

}  // namespace quorlant::db
