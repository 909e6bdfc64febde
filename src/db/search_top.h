// The sessions that can still reach the first k places of a relevance page,
// gathered while a search walks the rows that match its query (in index
// order, not rank order).
//
// Each session is held with its best message: the lowest rank, then the
// lowest ordinal, then the lowest message id. Once k sessions are held, a
// session whose best rank is above (worse than) the k-th best can no longer
// reach the page and is let go; Threshold() tells the walk which rows it may
// skip. Sessions tied at the threshold are all kept: their order is decided
// later by tie-breakers this class does not see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorlant::db {

struct BestMessage {
  double rank = 0;
  int64_t ordinal = 0;
  int64_t rowid = 0;
};

// True when a is the better of two messages of one session: lower rank,
// then lower ordinal, then lower id.
bool Better(const BestMessage& a, const BestMessage& b);

struct HeldSession {
  std::string session_id;
  BestMessage best;
};

class TopSessions {
 public:
  // k of 0 holds every session offered (no threshold).
  explicit TopSessions(size_t k) : k_(k), next_trim_(k == 0 ? SIZE_MAX : k) {}

  // A matching message of the session. Messages ranked above Threshold()
  // change nothing and may be left out.
  void Offer(const std::string& session_id, double rank, int64_t ordinal, int64_t rowid);

  // Ranks above this cannot reach the first k places; +inf until k
  // sessions are held.
  double Threshold() const { return threshold_; }

  size_t size() const { return held_.size(); }

  // The held sessions, best rank first (equal ranks in no particular order).
  // Every session whose best rank is at or below the threshold is among them.
  std::vector<HeldSession> Take();

 private:
  void Trim();

  size_t k_;
  size_t next_trim_;
  double threshold_ = std::numeric_limits<double>::infinity();
  std::unordered_map<std::string, BestMessage> held_;
};

}  // namespace quorlant::db
