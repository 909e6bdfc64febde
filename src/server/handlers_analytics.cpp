// The analytics endpoints: one reader of the query string into the store's
// AnalyticsFilter, shared by the nine views, each of which answers the
// store's record unchanged.
#include <charconv>
#include <nlohmann/json.hpp>

#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"
#include "store/analytics_json.h"
#include "store/store.h"
#include "timeutil/zone.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::server {

namespace {

using nlohmann::ordered_json;
using store::AnalyticsFilter;

std::string Day(const util::Time& t) {
  const util::CivilTime c = t.Civil();
  return util::Sprintf("%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
}

// The range when from or to is absent: to defaults to today's UTC date,
// from to 30 days before to (before today when to is no date; the date
// check then refuses to).
void defaultDateRange(const Request& r, AnalyticsFilter* f) {
  f->To = r.QueryValue("to");
  if (f->To.empty()) f->To = Day(util::Time::Now());
  f->From = r.QueryValue("from");
  if (!f->From.empty()) return;
  util::Time end = util::Time::Now();
  if (isValidDate(f->To)) {
    end = *util::Time::FromCivil(std::stoi(f->To.substr(0, 4)), std::stoi(f->To.substr(5, 2)),
                                 std::stoi(f->To.substr(8, 2)));
  }
  f->From = Day(end.Add(-std::chrono::hours(24) * 30));
}

// An optional integer from lo to hi; false when present and not one.
bool optionalIntIn(const Request& r, std::string_view name, int lo, int hi,
                   std::optional<int>* out) {
  const std::string text = r.QueryValue(name);
  if (text.empty()) return true;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (text.front() == '+' && digits.front() == '-') || v < lo || v > hi) {
    return false;
  }
  *out = v;
  return true;
}

// Fills f from the request; false after a 400 answer naming the first
// parameter that is wrong.
bool parseAnalyticsFilter(ResponseWriter& w, const Request& r, AnalyticsFilter* f) {
  f->Timezone = r.QueryValue("timezone");
  if (f->Timezone.empty()) f->Timezone = "UTC";
  if (!timeutil::Zone::Load(f->Timezone)) {
    writeError(w, 400, "invalid timezone: " + f->Timezone);
    return false;
  }
  defaultDateRange(r, f);
  if (!isValidDate(f->From) || !isValidDate(f->To)) {
    writeError(w, 400, "invalid date format: use YYYY-MM-DD");
    return false;
  }
  if (f->From > f->To) {
    writeError(w, 400, "from must not be after to");
    return false;
  }
  if (!optionalIntIn(r, "dow", 0, 6, &f->DayOfWeek)) {
    writeError(w, 400, "dow must be 0-6 (Mon=0, Sun=6)");
    return false;
  }
  if (!optionalIntIn(r, "hour", 0, 23, &f->Hour)) {
    writeError(w, 400, "hour must be 0-23");
    return false;
  }
  std::optional<int64_t> min_user = parseIntParam(w, r, "min_user_messages");
  if (!min_user) return false;
  f->MinUserMessages = clampToInt(*min_user);
  f->ActiveSince = r.QueryValue("active_since");
  if (!f->ActiveSince.empty() && !isValidTimestamp(f->ActiveSince)) {
    writeError(w, 400, "invalid active_since: use RFC3339 timestamp");
    return false;
  }
  f->ExcludeOneShot = !queryFlag(r, "include_one_shot");
  f->ExcludeAutomated = queryFlag(r, "exclude_automated");
  f->Machine = r.QueryValue("machine");
  f->Project = r.QueryValue("project");
  f->Agent = r.QueryValue("agent");
  return true;
}

// The extra parameter of a view, its default when absent or empty; nullopt
// after a 400 answer when it is none of the allowed words.
std::optional<std::string> choice(ResponseWriter& w, const Request& r, std::string_view name,
                                  std::initializer_list<std::string_view> allowed,
                                  std::string_view refusal) {
  std::string v = r.QueryValue(name);
  if (v.empty()) v = *allowed.begin();
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  writeError(w, 400, refusal);
  return std::nullopt;
}

// The store's record, or the answer to its error: nothing for a request
// that went away, 504 past the deadline, else a logged 500 that keeps the
// store's text from the client.
template <typename T>
void answer(ResponseWriter& w, const util::Result<T>& res) {
  if (res.ok()) return writeJSON(w, 200, ordered_json(*res));
  const util::Error& err = res.error();
  if (err.Is(util::ErrCanceled)) return;
  if (err.Is(util::ErrDeadlineExceeded)) return writeError(w, 504, "gateway timeout");
  util::Logf("analytics error: %s", err.message().c_str());
  writeError(w, 500, "internal server error");
}

// Answers call(filter) once the query has passed the checks.
template <typename Call>
void serve(ResponseWriter& w, const Request& r, Call&& call) {
  AnalyticsFilter f;
  if (parseAnalyticsFilter(w, r, &f)) answer(w, call(f));
}

// The same for a view with an extra parameter (checked after the filter):
// answers call(filter, value).
template <typename Call>
void serveWith(ResponseWriter& w, const Request& r, std::string_view name,
               std::initializer_list<std::string_view> allowed, std::string_view refusal,
               Call&& call) {
  AnalyticsFilter f;
  if (!parseAnalyticsFilter(w, r, &f)) return;
  if (std::optional<std::string> v = choice(w, r, name, allowed, refusal)) answer(w, call(f, *v));
}

}  // namespace

void Server::handleAnalyticsSummary(ResponseWriter& w, Request& r) {
  serve(w, r, [&](const AnalyticsFilter& f) { return db->GetAnalyticsSummary(r.ctx, f); });
}

void Server::handleAnalyticsActivity(ResponseWriter& w, Request& r) {
  serveWith(w, r, "granularity", {"day", "week", "month"},
            "invalid granularity: must be day, week, or month",
            [&](const AnalyticsFilter& f, const std::string& granularity) {
              return db->GetAnalyticsActivity(r.ctx, f, granularity);
            });
}

void Server::handleAnalyticsHeatmap(ResponseWriter& w, Request& r) {
  serveWith(w, r, "metric", {"messages", "sessions"},
            "invalid metric: must be messages or sessions",
            [&](const AnalyticsFilter& f, const std::string& metric) {
              return db->GetAnalyticsHeatmap(r.ctx, f, metric);
            });
}

void Server::handleAnalyticsProjects(ResponseWriter& w, Request& r) {
  serve(w, r, [&](const AnalyticsFilter& f) { return db->GetAnalyticsProjects(r.ctx, f); });
}

void Server::handleAnalyticsHourOfWeek(ResponseWriter& w, Request& r) {
  serve(w, r, [&](const AnalyticsFilter& f) { return db->GetAnalyticsHourOfWeek(r.ctx, f); });
}

void Server::handleAnalyticsSessionShape(ResponseWriter& w, Request& r) {
  serve(w, r, [&](const AnalyticsFilter& f) { return db->GetAnalyticsSessionShape(r.ctx, f); });
}

void Server::handleAnalyticsVelocity(ResponseWriter& w, Request& r) {
  serve(w, r, [&](const AnalyticsFilter& f) { return db->GetAnalyticsVelocity(r.ctx, f); });
}

void Server::handleAnalyticsTools(ResponseWriter& w, Request& r) {
  serve(w, r, [&](const AnalyticsFilter& f) { return db->GetAnalyticsTools(r.ctx, f); });
}

void Server::handleAnalyticsTopSessions(ResponseWriter& w, Request& r) {
  serveWith(w, r, "metric", {"messages", "duration"},
            "invalid metric: must be messages or duration",
            [&](const AnalyticsFilter& f, const std::string& metric) {
              return db->GetAnalyticsTopSessions(r.ctx, f, metric);
            });
}

}  // namespace quorlant::server
