// One incremental push and the local state it keeps between pushes.
#include "postgres/push.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "postgres/push_values.h"
#include "postgres/timestamps.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

// An id PostgreSQL would refuse cannot be cleaned without turning it into
// another session's id, so such a session is not pushed at all.
bool pushableID(const std::string& id) { return !id.empty() && sanitizePG(id) == id; }

}  // namespace

// Any shape other than the expected one yields an empty result that is not valid rather than an
// error; only a failed store read is an error. Example: stored
// {"cutoff":"T","fingerprints":{"a":"x"}} with watermark "T" gives fingerprints {a:x}, boundary
// {a:x} and valid; with watermark "U" it gives the same fingerprints, but the boundary stays empty
// and valid stays false.
util::Result<BoundaryRead> readBoundaryAndFingerprints(SyncStateStore& store,
                                                       const std::string& watermark) {
  auto raw = store.GetSyncState(kLastPushBoundaryStateKey);
  if (!raw.ok())
    return util::Error::Wrap(std::string("reading ") + kLastPushBoundaryStateKey, raw.error());
  BoundaryRead out;
  // Nothing stored yet, as before the first push: no fingerprints and no valid boundary.
  if (raw->empty()) return out;
  // Parsing does not throw; text that is not JSON yields a discarded value, which the object check
  // below rejects.
  nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  auto cutoff = doc.find("cutoff");
  auto fps = doc.find("fingerprints");
  // A present cutoff must be a string, so the get<std::string> in the boundary check below cannot
  // throw.
  if (cutoff != doc.end() && !cutoff->is_string()) return out;
  // An absent or null fingerprints member means no fingerprints; any other non-object discards the
  // whole state.
  if (fps != doc.end() && !fps->is_object() && !fps->is_null()) return out;
  if (fps != doc.end() && fps->is_object()) {
    for (auto it = fps->begin(); it != fps->end(); ++it) {
      // One non-string fingerprint discards everything, including the entries already copied, by
      // returning a fresh result.
      if (!it->is_string()) return BoundaryRead();
      out.fingerprints[it.key()] = it->get<std::string>();
    }
  }
  // The fingerprints are returned whatever the cutoff, but they count as the boundary only when
  // they were recorded for this exact, non-empty watermark.
  const bool present = fps != doc.end() && fps->is_object();
  if (!watermark.empty() && cutoff != doc.end() && cutoff->get<std::string>() == watermark &&
      present) {
    out.boundary = out.fingerprints;
    out.valid = true;
  }
  return out;
}

util::Error writePushBoundaryState(SyncStateStore& store, const std::string& watermark,
                                   const std::vector<store::Session>& pushed,
                                   const std::map<std::string, std::string>& carried) {
  // Carried fingerprints come first so that a pushed session's new fingerprint replaces its
  // carried one; the std::map gives every id one entry, in sorted order.
  std::map<std::string, std::string> fps = carried;
  for (const store::Session& s : pushed) fps[s.ID] = sessionPushFingerprint(s);
  std::string encoded;
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["cutoff"] = watermark;
    doc["fingerprints"] = nlohmann::json::object();
    for (const auto& [id, fp] : fps) doc["fingerprints"][id] = fp;
    // Ids and fingerprints are raw local text: bytes that are no UTF-8 are
    // replaced in the stored state, which then merely fails to match.
    encoded = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // On an encoding failure nothing is written and the stored state keeps its previous value.
    return util::Error::Format("encoding %s: %s", kLastPushBoundaryStateKey, e.what());
  }
  if (util::Error err = store.SetSyncState(kLastPushBoundaryStateKey, encoded)) {
    return util::Error::Wrap(std::string("writing ") + kLastPushBoundaryStateKey, err);
  }
  return util::Error();
}

// The watermark is written before the fingerprints. If the second write fails, last_push_at has
// already moved, and the old cutoff then no longer matches it, so the next read reports the
// boundary as not valid.
util::Error finalizePushState(SyncStateStore& store, const std::string& watermark,
                              const std::vector<store::Session>& pushed,
                              const std::map<std::string, std::string>& carried) {
  if (util::Error err = store.SetSyncState(kLastPushAtKey, watermark)) {
    return util::Error::Wrap("updating last_push_at", err);
  }
  return writePushBoundaryState(store, watermark, pushed, carried);
}

util::Result<PushResult> Sync::Push(const util::Context& ctx, bool full) {
  const util::Time start = util::Time::Now();
  PushResult res;
  LocalSyncState state(*local_);

  // Timestamps are normalized before the watermark is read and compared with the stored session
  // times.
  if (util::Error err = normalizeSyncTimestamps(ctx)) return err;
  auto last = state.GetSyncState(kLastPushAtKey);
  if (!last.ok()) return util::Error::Wrap("reading last_push_at", last.error());
  std::string watermark = *last;
  if (full) {
    if (util::Error err = resetSchemaFlag(ctx)) return err;
    // A full push clears the watermark, which also skips the PostgreSQL count check and the
    // boundary window below.
    watermark.clear();
  }
  if (!watermark.empty()) {
    auto count = pgSessionCount(ctx);
    if (!count.ok()) return count.error();
    // A watermark with no remote rows for this machine means the remote copy was emptied, so the
    // incremental selection would miss sessions; everything is pushed again.
    if (*count == 0) {
      util::Logf(
          "pgsync: local watermark set but PG has 0 sessions for machine %s; forcing full "
          "push",
          util::Quote(machine_).c_str());
      if (util::Error err = resetSchemaFlag(ctx)) return err;
      watermark.clear();
      full = true;
    }
  }

  // Deletion queue. A failure here never stops the push: what was not
  // cleared stays queued and is deleted (again) by the next push.
  std::vector<std::string> queued;
  // A failed read only logs, leaving the queue empty for this push.
  if (auto pending = local_->PendingPGDeletions(); pending.ok()) {
    queued = std::move(*pending);
  } else {
    util::Logf("pgsync: reading deletion queue: %s", pending.error().message().c_str());
  }
  if (!queued.empty()) {
    util::Error err;
    Deleted deleted = deletePGSessions(ctx, queued, &err);
    if (err) util::Logf("pgsync: deletion propagation: %s", err.message().c_str());
    // Ids whose statement ran are cleared even when a later statement failed, so only the
    // unprocessed ids stay queued.
    if (!deleted.processed.empty()) {
      if (util::Error clear = local_->ClearPGDeletions(deleted.processed)) {
        util::Logf("pgsync: clearing deletion queue: %s", clear.message().c_str());
      }
    }
    res.SessionsDeleted = deleted.rows;
  }

  // Captured once: it is the upper bound of this listing and becomes the next watermark when the
  // push has no errors. Later changes fall to the next push.
  const std::string until = util::Time::Now().FormatRFC3339Millis();
  std::map<std::string, store::Session> candidates;
  {
    auto listed = local_->ListSessionsModifiedBetween(ctx, watermark, until);
    if (!listed.ok()) return util::Error::Wrap("listing modified sessions", listed.error());
    for (store::Session& s : *listed) {
      std::string id = s.ID;
      candidates.emplace(std::move(id), std::move(s));
    }
  }

  BoundaryRead recorded;
  // A full push ignores recorded fingerprints, so every selected session is written.
  if (!full) {
    auto read = readBoundaryAndFingerprints(state, watermark);
    if (!read.ok()) return read.error();
    recorded = std::move(*read);
  }

  if (!watermark.empty()) {
    auto before = PreviousLocalSyncTimestamp(watermark);
    if (!before.ok()) {
      return util::Error::Wrap("computing push boundary window before " + watermark,
                               before.error());
    }
    auto listed = local_->ListSessionsModifiedBetween(ctx, *before, watermark);
    if (!listed.ok()) return util::Error::Wrap("listing push boundary sessions", listed.error());
    for (store::Session& s : *listed) {
      // Only sessions whose sync marker is the watermark itself are reconsidered, and never one
      // that is already a candidate. With a valid boundary, a session whose fingerprint equals the
      // recorded one is skipped; an unrecorded id compares against "" and is pushed.
      if (candidates.count(s.ID) || localSessionSyncMarker(s) != watermark) continue;
      if (recorded.valid) {
        auto it = recorded.boundary.find(s.ID);
        const std::string was = it == recorded.boundary.end() ? "" : it->second;
        if (sessionPushFingerprint(s) == was) continue;
      }
      std::string id = s.ID;
      candidates.emplace(std::move(id), std::move(s));
    }
  }

  // Drops any candidate whose current fingerprint equals the recorded one, even when the cutoff
  // did not match. Example: recorded {a:x}, candidate a with fingerprint x is dropped, with
  // fingerprint y it is kept.
  if (!recorded.fingerprints.empty()) {
    for (auto it = candidates.begin(); it != candidates.end();) {
      auto fp = recorded.fingerprints.find(it->first);
      if (fp != recorded.fingerprints.end() && fp->second == sessionPushFingerprint(it->second)) {
        it = candidates.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The map keeps the ids in ascending byte order.
  std::vector<store::Session> ordered;
  ordered.reserve(candidates.size());
  for (auto& [id, s] : candidates) {
    // Skipped ids are not counted in Errors, so they do not hold the watermark back.
    if (!pushableID(id)) {
      util::Logf("pgsync: skipping session %s: its id holds a NUL byte or invalid UTF-8",
                 util::Quote(id).c_str());
      continue;
    }
    ordered.push_back(std::move(s));
  }
  candidates.clear();

  std::vector<store::Session> pushed;
  // Slices of kPushBatchSize; for example, 120 sessions give slices 0–49, 50–99 and 100–119.
  for (size_t at = 0; at < ordered.size(); at += kPushBatchSize) {
    std::vector<store::Session> slice(
        ordered.begin() + at, ordered.begin() + std::min(ordered.size(), at + kPushBatchSize));
    auto ok = pushBatch(ctx, slice, full, &pushed, &res.SessionsPushed, &res.MessagesPushed);
    if (!ok.ok()) return ok.error();
    // A failed slice has already been rolled back and trimmed from `pushed`, so retrying each
    // session alone cannot double count.
    if (*ok) continue;
    for (const store::Session& s : slice) {
      auto alone = pushBatch(ctx, {s}, full, &pushed, &res.SessionsPushed, &res.MessagesPushed);
      if (!alone.ok()) return alone.error();
      if (!*alone) ++res.Errors;
    }
  }

  // Without errors the watermark moves to `until` and only this push's fingerprints are kept. With
  // errors the watermark stays, so the next push selects the same range again, and the recorded
  // fingerprints are carried so that sessions unchanged since the last push are still dropped.
  // After a full push the stored watermark is the empty one.
  util::Error err = res.Errors == 0
                        ? finalizePushState(state, until, pushed, {})
                        : finalizePushState(state, watermark, pushed, recorded.fingerprints);
  if (err) return err;
  res.Duration = util::Time::Now().Sub(start);
  return res;
}

}  // namespace quorlant::postgres
