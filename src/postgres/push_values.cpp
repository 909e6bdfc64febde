/*
 * Turns local session data into what the push writes and compares. sanitizePG walks a text with
 * validSequence, keeping each well-formed UTF-8 sequence whole and dropping NUL and every other
 * byte one at a time. sessionPushFingerprint joins the mirrored session fields, each with a length
 * prefix from field, into one string to compare between pushes. localSessionSyncMarker picks the
 * latest timestamp that normalizes. The remaining helpers map absent, empty or zero values to
 * nullopt for SQL NULL; of these, nilStr and nullIfEmpty also clean the text through sanitizePG,
 * while nilIfEmpty leaves it as is.
 */
#include "postgres/push_values.h"

#include "postgres/timestamps.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::postgres {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points beyond
// U+10FFFF included).
size_t validSequence(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // The lead byte fixes the length: 0xC2..0xDF gives two, 0xE0..0xEF three and 0xF0..0xF4 four,
  // while 0xC0, 0xC1 and 0xF5 upward are rejected. Only the second byte gets a narrowed range,
  // lo..hi. That range turns away overlong forms after 0xE0 and 0xF0, surrogates after 0xED and
  // values past U+10FFFF after 0xF4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is rejected before any byte past the end is read,
  // so "ab\xE2\x9C" fails here.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Writes the byte length, a colon, then the text: "abc" becomes "3:abc".
void field(std::string* out, const std::string& text) {
  *out += std::to_string(text.size());
  *out += ':';
  *out += text;
}

}  // namespace

std::string sanitizePG(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\0') {
      ++i;
      continue;
    }
    size_t n = validSequence(text, i);
    // On a bad lead only that byte is dropped and scanning resumes at the next one. So in
    // "\xE2\xC3\xA9" the 0xE2 goes and the valid pair after it is kept.
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

std::string sessionPushFingerprint(const store::Session& s) {
  std::string out;
  // The field order is fixed. Absent optionals become empty fields, FileMtime becomes its decimal
  // text, and fields not listed here, such as FilePath, leave the result unchanged.
  const auto boolText = [](bool v) { return std::string(v ? "true" : "false"); };
  field(&out, s.ID);
  field(&out, s.Project);
  field(&out, s.Machine);
  field(&out, s.Agent);
  field(&out, stringValue(s.FirstMessage));
  field(&out, stringValue(s.DisplayName));
  field(&out, stringValue(s.StartedAt));
  field(&out, stringValue(s.EndedAt));
  field(&out, stringValue(s.DeletedAt));
  field(&out, std::to_string(s.MessageCount));
  field(&out, std::to_string(s.UserMessageCount));
  field(&out, std::to_string(s.TotalOutputTokens));
  field(&out, std::to_string(s.PeakContextTokens));
  field(&out, boolText(s.HasTotalOutputTokens));
  field(&out, boolText(s.HasPeakContextTokens));
  field(&out, stringValue(s.ParentSessionID));
  field(&out, s.RelationshipType);
  field(&out, stringValue(s.FileHash));
  field(&out, int64Value(s.FileMtime));
  field(&out, stringValue(s.LocalModifiedAt));
  field(&out, s.CreatedAt);
  return out;
}

std::string localSessionSyncMarker(const store::Session& s) {
  std::string marker;
  if (auto created = NormalizeLocalSyncTimestamp(s.CreatedAt); created.ok()) {
    marker = *created;
  } else {
    util::Logf("pgsync: normalizing CreatedAt %s for session %s: %s (skipping non-RFC3339 value)",
               util::Quote(s.CreatedAt).c_str(), s.ID.c_str(), created.error().message().c_str());
  }
  // Candidates are compared as strings, which orders them by time because each is in the same
  // millisecond UTC form. Values that fail to normalize are passed over without a log line.
  for (const auto* ts : {&s.LocalModifiedAt, &s.EndedAt, &s.StartedAt}) {
    if (!ts->has_value()) continue;
    auto normalized = NormalizeLocalSyncTimestamp(**ts);
    if (normalized.ok() && *normalized > marker) marker = *normalized;
  }
  // FileMtime holds Unix nanoseconds; any present value counts, zero included.
  if (s.FileMtime) {
    std::string mtime = util::Time::FromUnixNanos(*s.FileMtime).FormatRFC3339Millis();
    if (mtime > marker) marker = mtime;
  }
  if (!marker.empty()) return marker;
  util::Logf(
      "pgsync: session %s: all timestamps failed normalization, falling back to raw "
      "CreatedAt %s",
      s.ID.c_str(), util::Quote(s.CreatedAt).c_str());
  return s.CreatedAt;
}

std::optional<std::string> nilStrTS(const std::optional<std::string>& ts) {
  util::Time t;
  // Absent or unparsable input, the empty string among it, gives NULL.
  if (!ts || !ParseSQLiteTimestamp(*ts, &t)) return std::nullopt;
  return FormatISO8601(t);
}

std::optional<std::string> nilStr(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return nullIfEmpty(*s);
}

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::string clean = sanitizePG(s);
  if (clean.empty()) return std::nullopt;
  return clean;
}

std::optional<std::string> nilIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> nilIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return std::to_string(v);
}

std::string stringValue(const std::optional<std::string>& s) { return s ? *s : std::string(); }

std::string int64Value(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : std::string();
}

}  // namespace quorlant::postgres
