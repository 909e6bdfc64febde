#include "db/search_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace quorlant::db {

namespace {

// bm25's constants and its expression, term for term and in the same order:
// the result must equal the built-in's to the last bit, or pages would order
// differently from the built-in rank.
double Score(const RankState& st, double doc_len) {
  const double k1 = 1.2;
  const double b = 0.75;
  double score = 0.0;
  for (size_t i = 0; i < st.idf.size(); ++i) {
    score += st.idf[i] *
             ((st.freq[i] * (k1 + 1.0)) / (st.freq[i] + k1 * (1 - b + b * doc_len / st.avgdl)));
  }
  return -1.0 * score;
}

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

int LoadCorpus(const Fts5ExtensionApi* api, Fts5Context* fts, RankState* st) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc != SQLITE_OK) return rc;
  if (rows <= 0) rows = 1;
  rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  st->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  st->idf.assign(static_cast<size_t>(phrases), 0.0);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, CountRow);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    st->idf[static_cast<size_t>(i)] = idf;
  }
  st->freq.assign(st->idf.size(), 0.0);
  st->have_corpus = true;
  return SQLITE_OK;
}

void RankRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
             sqlite3_value** vals) {
  auto* st =
      nval == 1 ? static_cast<RankState*>(sqlite3_value_pointer(vals[0], kRankStateType)) : nullptr;
  if (st == nullptr) {
    sqlite3_result_error(ctx, "quorlant_rank: the search state is missing", -1);
    return;
  }
  int rc = st->have_corpus ? SQLITE_OK : LoadCorpus(api, fts, st);
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  std::fill(st->freq.begin(), st->freq.end(), 0.0);
  // The row holds at least as many tokens as the end of its last match.
  int shortest = 0;
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) break;
    st->freq[static_cast<size_t>(phrase)] += 1.0;
    shortest = std::max(shortest, offset + api->xPhraseSize(fts, phrase));
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // A shorter row scores better, so scored at its least possible length the
  // row shows the best rank it can have; when even that is worse than the
  // threshold, its real length need not be read.
  if (st->threshold < std::numeric_limits<double>::infinity() &&
      Score(*st, static_cast<double>(shortest)) > st->threshold) {
    ++st->passed_over;
    sqlite3_result_null(ctx);
    return;
  }
  int doc_len = 0;
  rc = api->xColumnSize(fts, -1, &doc_len);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  ++st->scored;
  sqlite3_result_double(ctx, Score(*st, static_cast<double>(doc_len)));
}

}  // namespace

bool RegisterRankFunction(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr) return false;
  return api->xCreateFunction(api, kRankFunction, nullptr, RankRow, nullptr) == SQLITE_OK;
}

}  // namespace quorlant::db
