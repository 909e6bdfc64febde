// `quorlant prune [flags]`: deletes for good the sessions of the local
// archive that match the given filters, together with the transcript files
// they were read from, after showing them grouped by project and asking.
//
// Single-threaded; the Pruner reads and writes only the streams it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/prune.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::cmd {

struct pruneFlags {
  db::PruneFilter filter;
  bool dryRun = false;
  bool yes = false;
};

// Parses the prune flags. Errors: the flag parser's (ErrHelp included, its
// usage already written to standard error), "unexpected arguments: ..." for
// words left after the flags, "max-messages must be >= 0",
// a --before that is neither YYYY-MM-DD nor RFC 3339, and the two-line
// "at least one filter is required" text. A --before time is turned into
// UTC text, the form the archive compares it with.
util::Result<pruneFlags> parsePruneFlags(const std::vector<std::string>& args);

// The command; returns the exit status or ends the process through the
// process log's fatal call.
int runPrune(const std::vector<std::string>& args);

// The work of prune on any streams.
class Pruner {
 public:
  Pruner(db::DB* database, std::FILE* out, std::FILE* in) : db_(database), out_(out), in_(in) {}

  // Finds, shows and (unless a dry run, or refused) deletes the candidates
  // and then their files.
  util::Error Prune(const db::PruneFilter& filter, bool dryRun, bool yes);

 private:
  // Removes the candidates' source files that no remaining session records
  // (forks share their parent's file) and that are real files of a
  // file-based agent; empty folders left behind go too.
  void deleteFiles(const std::vector<db::Session>& candidates, int* files, int64_t* bytes);

  db::DB* db_;
  std::FILE* out_;
  std::FILE* in_;
};

// Writes "<question> [y/N] " and reads one line; true for y or yes.
bool confirm(std::FILE* in, std::FILE* out, const std::string& question);

// "Found N sessions (size on disk)" and the count per project.
void writeSummary(std::FILE* out, const std::vector<db::Session>& candidates);

// 1023 B, 1.5 KB, 2.0 MB, 1.1 GB.
std::string formatBytes(int64_t n);

}  // namespace quorlant::cmd
