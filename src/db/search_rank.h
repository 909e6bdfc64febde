// The ranking function search uses in place of FTS5's built-in bm25: the
// same score, bit for bit, so pages and their ranks stay the ones the
// built-in order gives, plus two savings that a search of a common word
// needs:
//  - the corpus figures (row count, average length, each phrase's document
//    frequency) are computed once per search and kept in its RankState,
//    instead of once per statement (a search runs many small statements,
//    and each frequency is a scan of the phrase's whole posting list);
//  - a row whose best possible score cannot reach the caller's threshold is
//    answered NULL without reading its length, the lookup that is most of
//    bm25's cost.
//
// SQL: quorlant_rank(messages_fts, ?) with the RankState bound as a pointer
// of type kRankStateType (sqlite3_bind_pointer). Used by one thread at a
// time, like the connection.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

struct sqlite3;

namespace quorlant::db {

inline constexpr const char* kRankFunction = "quorlant_rank";
inline constexpr const char* kRankStateType = "quorlant_rank_state";

struct RankState {
  // Rows whose rank is certainly above this (worse) answer NULL. +inf
  // scores every row.
  double threshold = std::numeric_limits<double>::infinity();

  // Filled by the first row scored; the same for every statement of one
  // search as long as they run in one read transaction on one query text.
  bool have_corpus = false;
  double avgdl = 0;
  std::vector<double> idf;   // per phrase of the query
  std::vector<double> freq;  // scratch: per phrase hits of the current row

  // Rows answered with a score, and rows passed over by the threshold.
  int64_t scored = 0;
  int64_t passed_over = 0;
};

// Registers quorlant_rank on db. False when the connection has no FTS5.
bool RegisterRankFunction(sqlite3* db);

}  // namespace quorlant::db
