/*
 * Converts timestamps between the text forms used by the local SQLite archive, RFC 3339 and
 * PostgreSQL, and keeps the local last_push_at watermark in millisecond form. Parsing accepts RFC
 * 3339 or the text of SQLite's datetime(). Output goes out as nanosecond RFC 3339. PostgreSQL
 * values are rendered by SQL as UTC text with microseconds. The watermark helpers cut fractions
 * toward the past and rewrite the stored key only when its form changes.
 */
#include "postgres/timestamps.h"

#include "util/strings.h"

namespace quorlant::postgres {
namespace {

util::Result<util::Time> ParseRFC3339(const std::string& text) {
  std::optional<util::Time> t = util::Time::ParseRFC3339(text);
  if (!t) return util::Error::New("parsing time " + util::Quote(text) + " as RFC 3339");
  return *t;
}

// Milliseconds toward the past: the fraction is cut, never rounded up.
std::string MillisForm(const util::Time& t) {
  // Example: .1239 s is 123900000 ns, and subtracting the 900000 ns remainder leaves .123.
  util::Time cut = t.Add(util::Duration(-(t.Nanosecond() % 1000000)));
  return cut.FormatRFC3339Millis();
}

}  // namespace

// out is reset first, so a false return always leaves the zero time.
bool ParseSQLiteTimestamp(const std::string& text, util::Time* out) {
  *out = util::Time();
  if (text.empty()) return false;
  // RFC 3339 covers the "...T...Z" forms with or without a fraction.
  if (std::optional<util::Time> t = util::Time::ParseRFC3339(text)) {
    *out = *t;
    return true;
  }
  // SQLite's datetime(): a blank for the T and no zone, meaning UTC.
  // A zone in the text makes the parse fail.
  if (text.size() >= 19 && text[10] == ' ') {
    std::string rfc = text;
    rfc[10] = 'T';
    if (std::optional<util::Time> t = util::Time::ParseRFC3339(rfc + "Z")) {
      *out = *t;
      return true;
    }
  }
  return false;
}

std::string FormatISO8601(const util::Time& t) { return t.FormatRFC3339Nano(); }

std::string PGTimestampSQL(std::string_view expr) {
  return "to_char((" + std::string(expr) +
         ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";
}

// Unparsable text yields an empty string.
std::string ReadPGTimestamp(std::string_view text) {
  std::optional<util::Time> t = util::Time::ParseRFC3339(text);
  return t ? FormatISO8601(*t) : std::string();
}

util::Result<std::string> NormalizeLocalSyncTimestamp(const std::string& text) {
  if (text.empty()) return std::string();
  auto t = ParseRFC3339(text);
  if (!t.ok()) return t.error();
  return MillisForm(*t);
}

// Steps one millisecond back, then cuts. Example: .5004 s becomes .4994 s and is written as .499.
util::Result<std::string> PreviousLocalSyncTimestamp(const std::string& text) {
  if (text.empty()) return std::string();
  auto t = ParseRFC3339(text);
  if (!t.ok()) return t.error();
  return MillisForm(t->Add(std::chrono::milliseconds(-1)));
}

// An empty value is left alone. The store is written only when the millisecond form differs from
// what is stored.
util::Error NormalizeLocalSyncStateTimestamps(SyncStateStore& store) {
  auto stored = store.GetSyncState(kLastPushAtKey);
  if (!stored.ok()) return util::Error::Wrap("reading last_push_at", stored.error());
  if (stored->empty()) return util::Error();
  auto normalized = NormalizeLocalSyncTimestamp(*stored);
  if (!normalized.ok()) return util::Error::Wrap("normalizing last_push_at", normalized.error());
  if (*normalized == *stored) return util::Error();
  if (util::Error err = store.SetSyncState(kLastPushAtKey, *normalized)) {
    return util::Error::Wrap("writing last_push_at", err);
  }
  return util::Error();
}

}  // namespace quorlant::postgres
