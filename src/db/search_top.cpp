#include "db/search_top.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace quorlant::db {

bool Better(const BestMessage& a, const BestMessage& b) {
  return std::tie(a.rank, a.ordinal, a.rowid) < std::tie(b.rank, b.ordinal, b.rowid);
}

void TopSessions::Offer(const std::string& session_id, double rank, int64_t ordinal,
                        int64_t rowid) {
  if (rank > threshold_) return;
  const BestMessage m{rank, ordinal, rowid};
  auto [it, added] = held_.try_emplace(session_id, m);
  if (!added) {
    if (Better(m, it->second)) it->second = m;
    return;
  }
  if (held_.size() >= next_trim_) Trim();
}

// Finds the k-th best rank among the held sessions, lets go of every session
// above it, and waits until the set has doubled before doing it again, so
// the cost stays linear in the sessions offered.
void TopSessions::Trim() {
  std::vector<double> ranks;
  ranks.reserve(held_.size());
  for (const auto& [id, best] : held_) ranks.push_back(best.rank);
  std::nth_element(ranks.begin(), ranks.begin() + static_cast<ptrdiff_t>(k_ - 1), ranks.end());
  threshold_ = ranks[k_ - 1];
  std::erase_if(held_, [&](const auto& kv) { return kv.second.rank > threshold_; });
  next_trim_ = std::max(k_, held_.size()) * 2;
}

std::vector<HeldSession> TopSessions::Take() {
  std::vector<HeldSession> out;
  out.reserve(held_.size());
  for (auto& [id, best] : held_) out.push_back(HeldSession{id, best});
  held_.clear();
  std::sort(out.begin(), out.end(),
            [](const HeldSession& a, const HeldSession& b) { return a.best.rank < b.best.rank; });
  return out;
}

}  // namespace quorlant::db
