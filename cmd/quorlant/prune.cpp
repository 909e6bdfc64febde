/*
 * Implements the prune command. parsePruneFlags turns the command line into a db::PruneFilter, and
 * runPrune opens the archive and hands it to a Pruner. Pruner::Prune then finds the matching
 * sessions, prints a per-project summary, asks on its input stream, deletes the rows and removes
 * the source files. Files are removed only after the rows are gone, because deleteFiles asks the
 * database whether any remaining session still records a path. All output goes to the streams the
 * Pruner was built with, which lets tests drive it with in-memory files.
 */
#include "quorlant/prune.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <set>

#include "config/config.h"
#include "config/flags.h"
#include "parser/agents.h"
#include "quorlant/fatal.h"
#include "quorlant/files.h"
#include "quorlant/sync_command.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::cmd {

namespace {

// Upper bound on the characters confirm keeps from one answer line; the rest of a longer line is
// read and dropped, so such a line compares as neither y nor yes.
constexpr size_t kMaxAnswerLine = 64 * 1024;

// Accepts only YYYY-MM-DD with digits in the eight number positions; the shape check runs first,
// so "2024-1-5" fails on its length before any time parsing.
bool isDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  // A real calendar day, not 2024-02-30.
  return util::Time::ParseRFC3339(s + "T00:00:00Z").has_value();
}

// The --before value in the form the archive compares: a date stays as it
// is (a time on that day compares greater), a time becomes UTC text.
util::Result<std::string> normaliseBefore(const std::string& text) {
  if (isDate(text)) return text;
  if (std::optional<util::Time> t = util::Time::ParseRFC3339(text)) {
    // Any offset is folded into UTC with milliseconds: 2024-01-15T10:00:00+02:00 becomes
    // 2024-01-15T08:00:00.000Z.
    return t->FormatRFC3339Millis();
  }
  return util::Error::Format("invalid --before %s: use YYYY-MM-DD or an RFC 3339 time",
                             util::Quote(text).c_str());
}

// Strips surrounding blanks and lowercases byte by byte, so "  YES " becomes "yes"; the cast to
// unsigned char keeps tolower defined for bytes above 127.
std::string trimLower(std::string s) {
  s = std::string(util::TrimSpace(s));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the parent folder, or "" for a bare name or a file directly under "/": "/a/b.jsonl"
// gives "/a", while "/b.jsonl" gives "", so the root is never passed to rmdir.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(0, slash);
}

}  // namespace

// Each flag's value sits behind the returned pointer and is read only after parseCommandFlags has
// run.
util::Result<pruneFlags> parsePruneFlags(const std::vector<std::string>& args) {
  config::FlagSet fs("prune");
  std::string* project = fs.String("project", "", "Sessions whose project contains this substring");
  // The default -1 means no limit: only values of 0 or more become MaxMessages, so an explicit -1
  // counts as no filter at all.
  int* maxMessages = fs.Int("max-messages", -1, "Sessions with at most N user messages");
  std::string* before =
      fs.String("before", "", "Sessions that ended before this date (YYYY-MM-DD)");
  std::string* first =
      fs.String("first-message", "", "Sessions whose first message starts with this text");
  bool* dryRun = fs.Bool("dry-run", false, "Show what would be pruned without deleting");
  bool* yes = fs.Bool("yes", false, "Skip confirmation prompt");
  if (util::Error err = parseCommandFlags(fs, args)) return err;
  // Filters written after a stray word were never read, and pruning with
  // fewer filters than the user wrote deletes more than was asked for.
  if (util::Error err = rejectLeftoverArgs(fs)) return err;
  if (*maxMessages < -1) return util::Error::New("max-messages must be >= 0");
  pruneFlags out;
  out.filter.Project = *project;
  if (*maxMessages >= 0) out.filter.MaxMessages = *maxMessages;
  if (!before->empty()) {
    util::Result<std::string> b = normaliseBefore(*before);
    if (!b.ok()) return b.error();
    out.filter.Before = *b;
  }
  out.filter.FirstMessage = *first;
  out.dryRun = *dryRun;
  out.yes = *yes;
  // The filter check comes after every flag is folded in, so -dry-run or -yes alone, or
  // -max-messages -1, still fail here.
  if (!out.filter.HasFilters()) {
    return util::Error::New(
        "at least one filter is required\nuse --project, --max-messages, --before, or "
        "--first-message");
  }
  return out;
}

// Flag errors are reported through commandLineError before any config or database is touched;
// later failures end the process through logFatalf.
int runPrune(const std::vector<std::string>& args) {
  util::Result<pruneFlags> flags = parsePruneFlags(args);
  if (!flags.ok()) return commandLineError(flags.error());
  util::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) logFatalf("loading config: %s", cfg.error().message().c_str());
  util::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cfg->DBPath);
  if (!opened.ok()) logFatalf("opening database: %s", opened.error().message().c_str());
  std::unique_ptr<db::DB> database = std::move(*opened);
  // The Pruner only borrows the database pointer; database outlives it and is closed after Prune
  // returns.
  Pruner pruner(database.get(), stdout, stdin);
  if (util::Error err = pruner.Prune(flags->filter, flags->dryRun, flags->yes)) {
    logFatalf("prune: %s", err.message().c_str());
  }
  (void)database->Close();
  return 0;
}

util::Error Pruner::Prune(const db::PruneFilter& filter, bool dryRun, bool yes) {
  // Prune repeats the filter check, so a caller that builds its own filter cannot reach
  // FindPruneCandidates with an empty one.
  if (!filter.HasFilters()) {
    return util::Error::New("at least one filter is required (refusing to prune all sessions)");
  }
  util::Result<std::vector<db::Session>> found = db_->FindPruneCandidates(filter);
  if (!found.ok()) return util::Error::Wrap("finding candidates", found.error());
  const std::vector<db::Session>& candidates = *found;
  if (candidates.empty()) {
    std::fputs("No sessions match the given filters.\n", out_);
    return util::Error();
  }
  // The summary is printed before the dry-run and confirmation branches, so both show what would
  // be removed.
  writeSummary(out_, candidates);
  if (dryRun) {
    std::fputs("\nDry run: no changes made.\n", out_);
    return util::Error();
  }
  // With yes set, confirm is never called and nothing is read from in_.
  if (!yes && !confirm(in_, out_, util::Sprintf("\nDelete %zu sessions?", candidates.size()))) {
    std::fputs("Aborted.\n", out_);
    return util::Error();
  }
  std::vector<std::string> ids;
  for (const db::Session& s : candidates) ids.push_back(s.ID);
  // Rows are deleted before any file, so FilePathRecorded in deleteFiles sees only the sessions
  // that remain; the printed count is the one the database returns, not candidates.size().
  util::Result<int> deleted = db_->DeleteSessions(ids);
  if (!deleted.ok()) return util::Error::Wrap("deleting sessions", deleted.error());
  int files = 0;
  int64_t bytes = 0;
  // Problems while removing files become warnings and never turn the already completed row
  // deletion into an error.
  deleteFiles(candidates, &files, &bytes);
  std::fprintf(out_, "\nDeleted %d sessions, removed %d files (%s reclaimed)\n", *deleted, files,
               formatBytes(bytes).c_str());
  std::fflush(out_);
  return util::Error();
}

void Pruner::deleteFiles(const std::vector<db::Session>& candidates, int* files, int64_t* bytes) {
  // seen limits each path to one attempt when several candidates record the same file.
  std::set<std::string> seen;
  for (const db::Session& s : candidates) {
    if (!s.FilePath || s.FilePath->empty()) continue;
    const std::string& path = *s.FilePath;
    if (!seen.insert(path).second) continue;
    // Sessions of a database-backed agent or an import record a virtual
    // path that names no file of the session's own.
    const parser::AgentDef* def = parser::AgentByType(parser::AgentType(s.Agent));
    // path[0] is in range because empty paths were skipped above; a relative path, an unknown
    // agent or an agent that is not file-based keeps its file.
    if (def == nullptr || !def->FileBased || path[0] != '/') continue;
    // A file that a remaining session still reads (a fork shares its
    // parent's file, which stays) is kept.
    util::Result<bool> recorded = db_->FilePathRecorded(path);
    // A failed lookup keeps the file, so an unanswered question never removes one.
    if (!recorded.ok()) {
      util::Warnf("keeping %s: %s", path.c_str(), recorded.error().message().c_str());
      continue;
    }
    if (*recorded) continue;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link reports as non-regular below and neither it
    // nor its target is removed; a file that is already gone (ENOENT) is skipped without a
    // warning.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        util::Warnf("removing %s: %s", path.c_str(),
                    pathError("lstat", path, errno).message().c_str());
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT) {
        util::Warnf("removing %s: %s", path.c_str(),
                    pathError("remove", path, errno).message().c_str());
      }
      continue;
    }
    // Only an empty folder can be removed; a failure leaves it in place.
    if (std::string dir = dirOf(path); !dir.empty()) (void)::rmdir(dir.c_str());
    *bytes += st.st_size;
    ++*files;
  }
}

bool confirm(std::FILE* in, std::FILE* out, const std::string& question) {
  std::fprintf(out, "%s [y/N] ", question.c_str());
  std::fflush(out);
  std::string line;
  // Reading stops at a newline or at end of input, so an answer with no trailing newline such as
  // "Yes" still counts.
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
    if (line.size() < kMaxAnswerLine) line += static_cast<char>(c);
  }
  const std::string answer = trimLower(line);
  // Only "y" or "yes" after trimming and lowercasing confirm; empty input, "n" and "yep" all
  // refuse.
  return answer == "y" || answer == "yes";
}

void writeSummary(std::FILE* out, const std::vector<db::Session>& candidates) {
  // std::map prints the projects in sorted order; sessions with an empty project are counted under
  // "".
  std::map<std::string, int> perProject;
  int64_t total = 0;
  for (const db::Session& s : candidates) {
    ++perProject[s.Project];
    // Sessions with no recorded size add nothing to the total.
    if (s.FileSize) total += *s.FileSize;
  }
  std::fprintf(out, "Found %zu sessions (%s on disk)\n", candidates.size(),
               formatBytes(total).c_str());
  std::fputs("\nBy project:\n", out);
  for (const auto& [project, n] : perProject) {
    std::fprintf(out, "  %-40s %d\n", project.c_str(), n);
  }
}

// Checks the largest unit first and prints bytes below 1024 as a whole number: 1536 gives 1536 /
// 1024 = "1.5 KB" and 3 << 29 gives "1.5 GB"; a negative n falls into the byte case.
std::string formatBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return util::Sprintf("%.1f GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return util::Sprintf("%.1f MB", static_cast<double>(n) / kMB);
  if (n < kKB) return util::Sprintf("%lld B", static_cast<long long>(n));
  return util::Sprintf("%.1f KB", static_cast<double>(n) / kKB);
}

}  // namespace quorlant::cmd
