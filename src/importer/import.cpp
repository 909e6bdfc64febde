/*
 * Stores parsed conversations through store::Store: each parser hands a ParseResult to a callback
 * that looks up the session, upserts its row and then replaces all its messages. One LazyFTS per
 * import drops the full-text index before the first message write and rebuilds it after parsing,
 * also when reading failed. A failed conversation is logged and counted while the callback returns
 * no error, so parsing goes on; a cancelled context makes the callback return the context's error
 * instead.
 */
#include "importer/import.h"

#include <optional>
#include <vector>

#include "importer/assets.h"
#include "parser/chatgpt_export.h"
#include "parser/claudeai_export.h"
#include "store/fts_suspender.h"
#include "timeutil/timeutil.h"
#include "util/log.h"

namespace quorlant::importer {

namespace {

void progress(const ImportCallbacks* cb, const ImportStats& s) {
  if (cb != nullptr && cb->OnProgress) cb->OnProgress(s);
}

// Drops the full-text index before the first message write of an import
// and rebuilds it once at the end.
class LazyFTS {
 public:
  // Suspension needs a store that is an FTSSuspender and has an index now; otherwise sus_ stays
  // null, suspend does nothing and restore returns an empty error.
  LazyFTS(store::Store& st, const ImportCallbacks* cb) : cb_(cb) {
    auto* sus = dynamic_cast<store::FTSSuspender*>(&st);
    if (sus != nullptr && st.HasFTS()) sus_ = sus;
  }

  // After the first successful drop this returns at once, so the index drops at most once per
  // import; a failed drop leaves the index in place for the write.
  void suspend() {
    if (sus_ == nullptr || dropped_) return;
    if (util::Error e = sus_->DropFTS()) {
      util::Logf("import: drop FTS: %s", e.message().c_str());
      return;  // the next conversation tries again
    }
    dropped_ = true;
  }

  util::Error restore() {
    // dropped_ is cleared first, so a second restore is a no-op, and OnIndexing runs only when
    // this import really dropped the index.
    if (!dropped_) return util::Error();
    dropped_ = false;
    if (cb_ != nullptr && cb_->OnIndexing) cb_->OnIndexing();
    return util::Error::Wrap("rebuilding FTS index", sus_->RebuildFTS());
  }

 private:
  store::FTSSuspender* sus_ = nullptr;
  const ImportCallbacks* cb_;
  bool dropped_ = false;
};

// Either error may be empty; when both are set the message is a's and b's on separate lines, built
// on a.
util::Error combine(const util::Error& a, const util::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return util::Error::WrapText(a.message() + "\n" + b.message(), a);
}

std::optional<std::string> timeStr(const util::Time& t) { return timeutil::Ptr(t); }

store::Session sessionRecord(const parser::ParsedSession& p) {
  store::Session s;
  s.ID = p.ID;
  s.Project = p.Project;
  s.Machine = p.Machine;
  s.Agent = p.Agent.str();
  if (!p.FirstMessage.empty()) s.FirstMessage = p.FirstMessage;
  if (!p.DisplayName.empty()) s.DisplayName = p.DisplayName;
  s.StartedAt = timeStr(p.StartedAt);
  s.EndedAt = timeStr(p.EndedAt);
  s.MessageCount = p.MessageCount;
  s.UserMessageCount = p.UserMessageCount;
  return s;
}

// with_tools false, as for Claude.ai, leaves HasToolUse, IsSystem, Model and ToolCalls at their
// defaults.
std::vector<store::Message> messageRecords(const parser::ParseResult& r, bool with_tools) {
  std::vector<store::Message> out;
  out.reserve(r.Messages.size());
  for (const parser::ParsedMessage& p : r.Messages) {
    store::Message m;
    m.SessionID = r.Session.ID;
    m.Ordinal = p.Ordinal;
    m.Role = p.Role.str();
    m.Content = p.Content;
    m.ContentLength = static_cast<int>(p.ContentLength);
    m.Timestamp = timeStr(p.Timestamp).value_or("");
    m.HasThinking = p.HasThinking;
    if (with_tools) {
      m.HasToolUse = p.HasToolUse;
      m.IsSystem = p.IsSystem;
      m.Model = p.Model;
      for (const parser::ParsedToolCall& c : p.ToolCalls) {
        store::ToolCall tc;
        tc.SessionID = r.Session.ID;
        tc.ToolName = c.ToolName;
        tc.Category = c.Category;
        tc.ToolUseID = c.ToolUseID;
        tc.InputJSON = c.InputJSON;
        tc.SkillName = c.SkillName;
        // Only the first event with non-empty content becomes the result, its length counted in
        // bytes: a fenced "```\n2\n```" gives 9.
        for (const parser::ParsedToolResultEvent& ev : c.ResultEvents) {
          if (ev.Content.empty()) continue;
          tc.ResultContent = ev.Content;
          tc.ResultContentLength = static_cast<int>(ev.Content.size());
          break;
        }
        m.ToolCalls.push_back(std::move(tc));
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A session row whose messages never arrived (a write that failed after the
// row was stored) does not count as imported: the next import writes it
// again instead of skipping it for good.
util::Result<bool> hasMessages(const util::Context& ctx, store::Store& st, const std::string& id) {
  auto page = st.GetMessages(ctx, id, 0, 1, true);
  if (!page.ok()) return page.error();
  return !page->empty();
}

enum class Outcome { kImported, kUpdated, kSkipped };

// Skips only a stored session that has messages and the same MessageCount and EndedAt; any
// difference rewrites the row and all messages. complete records whether messages existed: a
// session stored with 3 messages and now exported with 4 gives kUpdated, a row left without
// messages gives kImported.
util::Result<Outcome> upsertConversation(const util::Context& ctx, store::Store& st,
                                         const parser::ParseResult& r, LazyFTS& fts) {
  auto existing = st.GetSession(ctx, r.Session.ID);
  if (!existing.ok()) return util::Error::Wrap("checking session", existing.error());
  store::Session rec = sessionRecord(r.Session);
  bool complete = false;
  if (existing->has_value()) {
    auto has = hasMessages(ctx, st, r.Session.ID);
    if (!has.ok()) return util::Error::Wrap("checking session", has.error());
    complete = *has;
    const store::Session& old = **existing;
    if (complete && old.MessageCount == rec.MessageCount && old.EndedAt == rec.EndedAt) {
      return Outcome::kSkipped;
    }
  }
  if (util::Error e = st.UpsertSession(rec)) {
    // An excluded session counts as skipped, not as an error, and gets no message write.
    if (e.Is(store::ErrSessionExcluded)) return Outcome::kSkipped;
    return util::Error::Wrap("upserting session", e);
  }
  // Placed after the upsert so an import that skips every conversation never drops the index.
  fts.suspend();
  if (util::Error e = st.ReplaceSessionMessages(rec.ID, messageRecords(r, false))) {
    return util::Error::Wrap("replacing messages", e);
  }
  return complete ? Outcome::kUpdated : Outcome::kImported;
}

void count(ImportStats* s, Outcome o) {
  switch (o) {
    case Outcome::kImported:
      s->Imported++;
      break;
    case Outcome::kUpdated:
      s->Updated++;
      break;
    case Outcome::kSkipped:
      s->Skipped++;
      break;
  }
}

}  // namespace

util::Error ImportClaudeAI(const util::Context& ctx, store::Store& st, std::istream& in,
                           const ImportCallbacks* cb, ImportStats* stats) {
  *stats = ImportStats();
  LazyFTS fts(st, cb);
  parser::ClaudeAIExportSkips skips;
  util::Error read_err = parser::ParseClaudeAIExport(
      in,
      [&](parser::ParseResult r) -> util::Error {
        if (ctx.Done()) return ctx.Err();
        // Conversations without an id were passed over by the reader;
        // they count as skipped as soon as they are known.
        if (skips.WithoutID > 0) {
          stats->Skipped += std::exchange(skips.WithoutID, 0);
        }
        auto outcome = upsertConversation(ctx, st, r, fts);
        // The failure is logged and counted, and the callback still returns no error so the next
        // conversation is read.
        if (!outcome.ok()) {
          stats->Errors++;
          util::Logf("import: skipping %s: %s", r.Session.ID.c_str(),
                     outcome.error().message().c_str());
        } else {
          count(stats, *outcome);
        }
        progress(cb, *stats);
        return util::Error();
      },
      &skips);
  // Id-less conversations after the last one with an id were never flushed in the callback, so
  // they are added here with one last progress report.
  if (skips.WithoutID > 0) {
    stats->Skipped += skips.WithoutID;
    progress(cb, *stats);
  }
  // restore runs even after a read error, so a truncated file still gets its index back.
  return combine(read_err, fts.restore());
}

util::Error ImportChatGPT(const util::Context& ctx, store::Store& st, const std::string& export_dir,
                          const std::string& assets_dir, const ImportCallbacks* cb,
                          ImportStats* stats) {
  *stats = ImportStats();
  LazyFTS fts(st, cb);
  AssetResolverAdapter resolver(BuildAssetIndex(export_dir), assets_dir);
  util::Error read_err =
      parser::ParseChatGPTExport(export_dir, &resolver, [&](parser::ParseResult r) -> util::Error {
        if (ctx.Done()) return ctx.Err();
        const std::string& id = r.Session.ID;
        // Counts and logs the failure, adding "messages for " when the session row was already
        // written, and returns no error so parsing goes on.
        auto fail = [&](bool messages, const util::Error& e) {
          stats->Errors++;
          util::Logf("import: skipping %s%s: %s", messages ? "messages for " : "", id.c_str(),
                     e.message().c_str());
          progress(cb, *stats);
          return util::Error();
        };
        auto existing = st.GetSession(ctx, id);
        if (!existing.ok()) return fail(false, existing.error());
        if (existing->has_value()) {
          auto has = hasMessages(ctx, st, id);
          if (!has.ok()) return fail(false, has.error());
          // Unlike the Claude.ai path, any stored session with messages is skipped without
          // comparing; only a row without messages is written again.
          if (*has) {
            stats->Skipped++;
            progress(cb, *stats);
            return util::Error();
          }
        }
        if (util::Error e = st.UpsertSession(sessionRecord(r.Session))) {
          if (!e.Is(store::ErrSessionExcluded)) return fail(false, e);
          stats->Skipped++;
          progress(cb, *stats);
          return util::Error();
        }
        fts.suspend();
        if (util::Error e = st.ReplaceSessionMessages(id, messageRecords(r, true))) {
          return fail(true, e);
        }
        // ChatGPT has no Updated count: rewriting a row that lacked messages counts as imported.
        stats->Imported++;
        progress(cb, *stats);
        return util::Error();
      });
  return combine(read_err, fts.restore());
}

}  // namespace quorlant::importer
