// quorlant_corpus: writes a deterministic tree of Claude Code and Codex
// transcripts for benchmarks and manual testing.
//
//   quorlant_corpus [-size 100M] [-seed 1] [-projects 6] [-codex-share 0.25] DIR
//
// Afterwards CLAUDE_PROJECTS_DIR=DIR/claude/projects and
// CODEX_SESSIONS_DIR=DIR/codex/sessions point at the corpus.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corpus.h"

namespace {

// Prints the synopsis; exit status 2 marks any bad command line.
int usage() {
  std::fprintf(stderr,
               "usage: quorlant_corpus [-size BYTES[K|M|G]] [-seed N] [-projects N] [-codex-share F] DIR\n");
  return 2;
}

// The number may be fractional, and K, M and G are binary multiples with an optional trailing B.
// "100M" gives 104857600 and "1.5k" gives 1536; negatives or any other trailing text are rejected.
bool parseSize(const char* s, size_t* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // end == s means no number was parsed.
  if (end == s || v < 0) return false;
  double mult = 1;
  if (*end == 'K' || *end == 'k') mult = 1024.0, ++end;
  else if (*end == 'M' || *end == 'm') mult = 1024.0 * 1024, ++end;
  else if (*end == 'G' || *end == 'g') mult = 1024.0 * 1024 * 1024, ++end;
  if (*end == 'B' || *end == 'b') ++end;
  if (*end != '\0') return false;
  *out = static_cast<size_t>(v * mult);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quorlant::bench::CorpusOptions opt;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag in last position has no value and is rejected before any matching, which also covers
    // unknown flags there.
    if (!a.empty() && a[0] == '-' && i + 1 >= argc) return usage();
    if (a == "-size" || a == "--size") {
      if (!parseSize(argv[++i], &opt.totalBytes)) return usage();
    } else if (a == "-seed" || a == "--seed") {
      // The seed is not validated; non-numeric text parses as 0.
      opt.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "-projects" || a == "--projects") {
      opt.projects = std::atoi(argv[++i]);
    } else if (a == "-codex-share" || a == "--codex-share") {
      opt.codexShare = std::atof(argv[++i]);
      // The share must lie in [0, 1], since it splits totalBytes between the two formats.
      if (opt.codexShare < 0 || opt.codexShare > 1) return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (dir.empty()) {
      dir = a;
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  quorlant::bench::CorpusStats stats;
  std::string err;
  if (!quorlant::bench::WriteCorpus(dir, opt, &stats, &err)) {
    std::fprintf(stderr, "fatal: %s\n", err.c_str());
    return 1;
  }
  // Sizes are reported in MiB, dividing by 1 << 20.
  std::printf("wrote %.1f MB: %zu Claude Code sessions, %zu subagent transcripts, %zu Codex rollouts "
              "(largest file %.1f MB)\n",
              static_cast<double>(stats.bytes) / (1 << 20), stats.claudeSessions, stats.subagentFiles,
              stats.codexSessions, static_cast<double>(stats.largestFile) / (1 << 20));
  std::printf("CLAUDE_PROJECTS_DIR=%s/claude/projects\nCODEX_SESSIONS_DIR=%s/codex/sessions\n", dir.c_str(),
              dir.c_str());
  return 0;
}
