// A session's activity timeline: equal time buckets from its first to its
// last message, with user and assistant counts and the first ordinal of each.
#include <algorithm>

#include "db/db.h"
#include "db/internal.h"
#include "store/activity.h"
#include "store/harness_filter.h"
#include "util/time.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// A message's time in Unix seconds. julianday keeps milliseconds exactly
// but the conversion to seconds does not: a whole second can come out as
// x.99999..., which truncation would put in the second before. Rounding to
// the millisecond restores the stored instant.
constexpr const char* kUnixSecondsSQL = "ROUND((julianday(m.timestamp) - 2440587.5) * 86400.0, 3)";

}  // namespace

Result<SessionActivityResponse> DB::GetSessionActivity(const util::Context& ctx,
                                                       const std::string& id) {
  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return Error::Wrap("counting messages", lease.error());
  Conn& conn = **lease;

  SessionActivityResponse resp;
  {
    Result<Stmt> st = conn.Prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?");
    if (!st.ok()) return Error::Wrap("counting messages", st.error());
    st->BindText(1, id);
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("counting messages", row.error());
    resp.TotalMessages = static_cast<int>(st->Int(0));
  }

  // Messages that take part: not system, not harness-written, with a
  // timestamp SQLite can read.
  const std::string taking_part =
      "m.session_id = ? AND m.is_system = 0 AND " + SystemPrefixSQL("m.content", "m.role") +
      " AND m.timestamp IS NOT NULL AND m.timestamp != '' AND julianday(m.timestamp) IS NOT NULL";

  double lo = 0, hi = 0;
  {
    Result<Stmt> st = conn.Prepare(std::string("SELECT MIN(") + kUnixSecondsSQL + "), MAX(" +
                                   kUnixSecondsSQL + ") FROM messages m WHERE " + taking_part);
    if (!st.ok()) return Error::Wrap("querying timestamp range", st.error());
    st->BindText(1, id);
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("querying timestamp range", row.error());
    if (!*row || st->IsNull(0) || st->IsNull(1)) return resp;
    lo = st->Double(0);
    hi = st->Double(1);
  }

  const int64_t start = static_cast<int64_t>(lo);  // truncated toward zero
  const int64_t width = SnapInterval(static_cast<int64_t>(hi - lo));
  resp.IntervalSeconds = width;

  struct bucketRow {
    int64_t idx, userCount, asstCount, firstOrdinal;
  };
  std::vector<bucketRow> rows;
  {
    Result<Stmt> st = conn.Prepare(
        std::string("SELECT CAST((") + kUnixSecondsSQL + " - ?) / ? AS INTEGER) AS bucket_idx, "
        "SUM(CASE WHEN m.role = 'user' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN m.role = 'assistant' THEN 1 ELSE 0 END), MIN(m.ordinal) "
        "FROM messages m WHERE " + taking_part + " GROUP BY bucket_idx ORDER BY bucket_idx");
    if (!st.ok()) return Error::Wrap("querying activity buckets", st.error());
    st->BindInt(1, start).BindInt(2, width).BindText(3, id);
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return Error::Wrap("iterating bucket rows", row.error());
      if (!*row) break;
      rows.push_back(bucketRow{st->Int(0), st->Int(1), st->Int(2), st->Int(3)});
    }
  }
  if (rows.empty()) return resp;

  int64_t n = 1;
  for (const bucketRow& r : rows) n = std::max(n, r.idx + 1);
  resp.Buckets.resize(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    SessionActivityBucket& b = resp.Buckets[static_cast<size_t>(j)];
    b.StartTime = util::Time::FromUnix(start + j * width).FormatRFC3339Nano();
    b.EndTime = util::Time::FromUnix(start + (j + 1) * width).FormatRFC3339Nano();
  }
  for (const bucketRow& r : rows) {
    if (r.idx < 0) continue;  // cannot happen: every message lies at or after the start
    SessionActivityBucket& b = resp.Buckets[static_cast<size_t>(r.idx)];
    b.UserCount = static_cast<int>(r.userCount);
    b.AssistantCount = static_cast<int>(r.asstCount);
    b.FirstOrdinal = static_cast<int>(r.firstOrdinal);
  }
  return resp;
}

}  // namespace quorlant::db
